// The supervision's look at a running generation, reported to the service
// manager (ServiceNotify).
#pragma once

class CDiscoveryORB;
class CDiscoverySenderTask;
class ORBTask;

// Healthy when the listener runs and the trader answers a local call: then a
// status line (generation, hosts linked, offers held, last own ping) and the
// watchdog's keep-alive are sent; otherwise only a status line. sender may be
// null. Returns whether the generation is healthy.
bool ReportGenerationHealth(const CDiscoveryORB& discoveryORB, const ORBTask& listener,
                            const CDiscoverySenderTask* sender, unsigned long generationNumber);
