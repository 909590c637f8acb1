// The trader library: an OMG CosTrading trader (standalone conformance class) for omniORB.
#pragma once

#include <Trader/CServiceTypeRepository.h>
#include <Trader/CTrader.h>
#include <Trader/CTraderFactory.h>
#include <Trader/TraderErrors.h>
