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
std::shared_ptr<Offer> MakeOffer(COfferStore& store, const SharedName& type,
                                 const std::vector<SharedName>& names,
                                 const std::vector<std::string>& texts) {
  auto offer = std::make_shared<Offer>();
  offer->seq = store.nextSeq();
  offer->type = type;
  for (size_t i = 0; i < texts.size(); ++i) {
    NamedValue nv;
    nv.name = names[i];
    nv.value.cls = tValueClass::kString;
    nv.value.s = StoredText(texts[i]);
    offer->decoded.push_back(std::move(nv));
  }
  return offer;
}

TEST(StoredTextTest, AnOfferSharesTheEqualTextsOfTheLatestOfferOfItsType) {
  COfferStore store;
  CNameTable names;
  const SharedName type = names.intern("T");
  const SharedName host = names.intern("Host");
  const SharedName id = names.intern("Host_ID");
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

// Names are held once per table; a name no offer holds any more is dropped once the table
// has grown, and a name outlives its table.
TEST(StoredTextTest, TheNameTableSharesEachNameAndDropsThoseNoLongerHeld) {
  auto names = std::make_unique<CNameTable>();
  const SharedName host = names->intern("Host");
  EXPECT_EQ(names->intern(std::string("Host")), host);
  EXPECT_NE(names->intern("Host_ID"), host);
  EXPECT_EQ(*host, "Host");

  // Enough names, each let go at once, to make the table drop the unheld ones.
  for (int n = 0; n < 1000; ++n)
    EXPECT_EQ(*names->intern("name " + std::to_string(n)), "name " + std::to_string(n));
  SharedName again = names->intern("name 7");
  EXPECT_EQ(*again, "name 7");
  EXPECT_EQ(names->intern("Host"), host);

  SharedName copied = host, moved = std::move(copied);
  names.reset();
  EXPECT_EQ(*moved, "Host");
  EXPECT_EQ(*again, "name 7");
  EXPECT_FALSE(copied);  // NOLINT(bugprone-use-after-move): a moved-from name is empty
}

// A stored offer's property list grows past its reservation and copies its values.
TEST(StoredTextTest, APropertyListKeepsItsValuesAcrossGrowthCopiesAndMoves) {
  CNameTable names;
  PropList list;
  list.reserve(1);
  for (int n = 0; n < 9; ++n) {
    NamedValue nv;
    nv.name = names.intern("p" + std::to_string(n));
    nv.value.cls = tValueClass::kString;
    nv.value.s = StoredText(std::string(20 + n, 'x'));
    list.push_back(nv);
    list.push_back(list[0]);  // an element of the list itself, while it grows
  }
  auto check = [](const PropList& l) {
    ASSERT_EQ(l.size(), 18u);
    for (int n = 0; n < 9; ++n) {
      EXPECT_EQ(*l[2 * n].name, "p" + std::to_string(n));
      EXPECT_EQ(l[2 * n].value.s.view(), std::string(20 + n, 'x'));
      EXPECT_EQ(*l[2 * n + 1].name, "p0");
    }
  };
  check(list);
  PropList copied(list);
  check(copied);
  PropList moved(std::move(copied));
  check(moved);
  list = moved;
  list = std::move(list);
  check(list);
  EXPECT_TRUE(copied.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
}

}  // namespace
