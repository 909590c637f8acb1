// The 16-byte text of stored string values (inline up to 15 characters, on the heap past that,
// shared by copies), and its sharing between the offers of one type.
#include "OfferStore.h"
#include "StoredText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace {

using namespace Trader::detail;

TEST(StoredTextTest, CopiesAndMovesKeepTheTextOnBothSidesOfTheInlineLimit) {
  for (std::size_t n : {0u, 1u, 14u, 15u, 16u, 100u}) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    auto a = std::make_unique<StoredText>(text);
    EXPECT_EQ(a->view(), text) << n;
    EXPECT_EQ(std::strlen(a->c_str()), n);

    StoredText copied(*a);
    EXPECT_EQ(copied.sharesWith(*a), n > 15) << n;
    a.reset();  // the copy outlives the original
    StoredText moved(std::move(copied));
    EXPECT_EQ(moved.view(), text) << n;
    EXPECT_TRUE(copied.empty());  // NOLINT(bugprone-use-after-move): moved-from texts are empty

    StoredText longer(std::string(40, 'y')), shorter("short");
    longer = moved;
    shorter = std::move(moved);
    EXPECT_EQ(longer.view(), text) << n;
    EXPECT_EQ(shorter.view(), text) << n;
    StoredText& same = shorter;
    shorter = same;
    shorter = std::move(same);
    EXPECT_EQ(shorter.view(), text) << n;
  }
}

// An offer of type "T" whose properties (interned names given) hold the texts given.
std::shared_ptr<Offer> MakeOffer(COfferStore& store, const std::shared_ptr<const std::string>& type,
                                 const std::vector<std::shared_ptr<const std::string>>& names,
                                 const std::vector<std::string>& texts) {
  auto offer = std::make_shared<Offer>();
  offer->seq = store.nextSeq();
  offer->type = type;
  for (size_t i = 0; i < texts.size(); ++i) {
    NamedValue nv;
    nv.name = names[i];
    nv.value.cls = ValueClass::String;
    nv.value.s = StoredText(texts[i]);
    offer->decoded.push_back(std::move(nv));
  }
  return offer;
}

TEST(StoredTextTest, AnOfferSharesTheEqualTextsOfTheLatestOfferOfItsType) {
  COfferStore store;
  const auto type = std::make_shared<const std::string>("T");
  const auto host = std::make_shared<const std::string>("Host");
  const auto id = std::make_shared<const std::string>("Host_ID");
  const std::string name = "studio-host-with-a-long-name";
  auto first = MakeOffer(store, type, {host, id}, {name, "00-1b-63-aa-bb-cc"});
  store.insert(first);
  // Same host, another identifier; then the same values under swapped names.
  auto second = MakeOffer(store, type, {host, id}, {name, "00-1b-63-aa-bb-dd"});
  store.shareTexts(*second);
  EXPECT_TRUE(second->decoded[0].value.s.sharesWith(first->decoded[0].value.s));
  EXPECT_FALSE(second->decoded[1].value.s.sharesWith(first->decoded[1].value.s));
  auto swapped = MakeOffer(store, type, {id, host}, {name, name});
  store.shareTexts(*swapped);
  EXPECT_FALSE(swapped->decoded[0].value.s.sharesWith(first->decoded[0].value.s));
  // A shared text outlives the offer it came from.
  store.insert(second);
  store.erase(first);
  first.reset();
  EXPECT_EQ(second->decoded[0].value.s.view(), name);
}

}  // namespace
