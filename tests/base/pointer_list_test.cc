// Pointer list and its typed wrapper: results of every operation, link consistency after
// insertions and removals, and release of data in mode 999 (checked by ASan).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/pointer_list.h"
#include "base/typed_list.h"

namespace veld {
namespace {

class PointerListTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ListInit(&list_), 1); }
  void TearDown() override { list_.RemoveAll(&list_, 0); }

  // Data of every node from head to tail, and checks on the way that each node's prev
  // points back at the node before it and that the count matches.
  std::vector<void*> WalkChecked() {
    std::vector<void*> out;
    ListNode* prev = nullptr;
    for (ListNode* n = list_.head; n != nullptr; n = n->next) {
      EXPECT_EQ(n->prev, prev);
      out.push_back(n->data);
      prev = n;
    }
    EXPECT_EQ(static_cast<int>(out.size()), list_.GetCount(&list_));
    // The same order when walked backwards from the tail with GetPrev.
    std::vector<void*> back;
    if (prev != nullptr) {
      Position pos = prev;
      back.push_back(list_.GetAt(&list_, pos));
      while (void* d = list_.GetPrev(&list_, &pos)) back.push_back(d);
    }
    EXPECT_EQ(std::vector<void*>(back.rbegin(), back.rend()), out);
    return out;
  }

  PointerList list_;
  int a_ = 1, b_ = 2, c_ = 3, d_ = 4;
};

TEST_F(PointerListTest, EmptyListResults) {
  EXPECT_EQ(list_.GetHeadData(&list_), nullptr);
  EXPECT_EQ(list_.GetHeadPosition(&list_), nullptr);
  EXPECT_EQ(list_.FindIndex(&list_, 0), nullptr);
  EXPECT_EQ(list_.RemoveHead(&list_, 0), 0);
  EXPECT_EQ(list_.RemoveAll(&list_, kReleaseData), 0);
  EXPECT_EQ(list_.GetCount(&list_), 0);
  EXPECT_EQ(list_.Find(&list_, &a_), nullptr);
}

TEST_F(PointerListTest, NullListAndNullArgumentsAreRefused) {
  EXPECT_EQ(ListInit(nullptr), -1);
  EXPECT_EQ(list_.GetCount(nullptr), -1);
  EXPECT_EQ(list_.RemoveAll(nullptr, 0), -1);
  EXPECT_EQ(list_.AddHead(nullptr, &a_), -1);
  EXPECT_EQ(list_.GetHeadData(nullptr), nullptr);

  // A null data pointer would end every walk early, so no operation stores one.
  EXPECT_EQ(list_.AddHead(&list_, nullptr), -1);
  ASSERT_EQ(list_.AddHead(&list_, &a_), 1);
  Position head = list_.GetHeadPosition(&list_);
  EXPECT_EQ(list_.SetAt(&list_, head, nullptr), -1);
  EXPECT_EQ(list_.GetAt(&list_, head), &a_);
  EXPECT_EQ(list_.InsertBefore(&list_, head, nullptr), nullptr);
  EXPECT_EQ(list_.InsertAfter(&list_, head, nullptr), nullptr);

  EXPECT_EQ(list_.SetAt(&list_, nullptr, &b_), -1);
  EXPECT_EQ(list_.InsertBefore(&list_, nullptr, &b_), nullptr);
  EXPECT_EQ(list_.InsertAfter(&list_, nullptr, &b_), nullptr);
  EXPECT_EQ(list_.RemoveAt(&list_, nullptr), -1);
  EXPECT_EQ(list_.GetAt(&list_, nullptr), nullptr);
  Position none = nullptr;
  EXPECT_EQ(list_.GetNext(&list_, &none), nullptr);
  EXPECT_EQ(list_.GetPrev(&list_, &none), nullptr);
  EXPECT_EQ(list_.GetCount(&list_), 1);
}

TEST_F(PointerListTest, AddHeadWalksNewestFirstAndGetNextStopsAtTail) {
  EXPECT_EQ(list_.AddHead(&list_, &a_), 1);
  EXPECT_EQ(list_.AddHead(&list_, &b_), 2);
  EXPECT_EQ(list_.AddHead(&list_, &c_), 3);
  EXPECT_EQ(WalkChecked(), (std::vector<void*>{&c_, &b_, &a_}));
  EXPECT_EQ(list_.GetHeadData(&list_), &c_);

  Position tail = list_.FindIndex(&list_, 2);
  ASSERT_NE(tail, nullptr);
  Position pos = tail;
  EXPECT_EQ(list_.GetNext(&list_, &pos), nullptr);
  EXPECT_EQ(pos, tail);
  Position head = list_.GetHeadPosition(&list_);
  pos = head;
  EXPECT_EQ(list_.GetPrev(&list_, &pos), nullptr);
  EXPECT_EQ(pos, head);

  EXPECT_EQ(list_.FindIndex(&list_, 3), nullptr);
  EXPECT_EQ(list_.FindIndex(&list_, -1), nullptr);
  EXPECT_EQ(list_.Find(&list_, &b_), list_.FindIndex(&list_, 1));
}

TEST_F(PointerListTest, InsertBeforeHeadBecomesHeadElsewhereHeadStays) {
  list_.AddHead(&list_, &a_);
  list_.AddHead(&list_, &b_);  // b a
  Position old_head = list_.GetHeadPosition(&list_);
  Position p = list_.InsertBefore(&list_, old_head, &c_);  // c b a
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(list_.GetHeadPosition(&list_), p);
  EXPECT_EQ(list_.GetCount(&list_), 3);

  Position tail = list_.Find(&list_, &a_);
  Position q = list_.InsertBefore(&list_, tail, &d_);  // c b d a
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(list_.GetHeadPosition(&list_), p);
  EXPECT_EQ(WalkChecked(), (std::vector<void*>{&c_, &b_, &d_, &a_}));
}

TEST_F(PointerListTest, InsertAfterMiddleAndTailKeepsLinks) {
  list_.AddHead(&list_, &a_);
  list_.AddHead(&list_, &b_);                                                   // b a
  ASSERT_NE(list_.InsertAfter(&list_, list_.Find(&list_, &b_), &c_), nullptr);  // b c a
  ASSERT_NE(list_.InsertAfter(&list_, list_.Find(&list_, &a_), &d_), nullptr);  // b c a d
  EXPECT_EQ(WalkChecked(), (std::vector<void*>{&b_, &c_, &a_, &d_}));
}

TEST_F(PointerListTest, RemoveAtHeadMiddleTailKeepsLinksAndLeavesData) {
  int* owned = static_cast<int*>(std::malloc(sizeof(int)));
  *owned = 42;
  list_.AddHead(&list_, &a_);
  list_.AddHead(&list_, &b_);
  list_.AddHead(&list_, &c_);
  list_.AddHead(&list_, owned);  // owned c b a

  EXPECT_EQ(list_.RemoveAt(&list_, list_.Find(&list_, &b_)), 3);  // middle
  EXPECT_EQ(WalkChecked(), (std::vector<void*>{owned, &c_, &a_}));
  EXPECT_EQ(list_.RemoveAt(&list_, list_.Find(&list_, &a_)), 2);  // tail
  EXPECT_EQ(WalkChecked(), (std::vector<void*>{owned, &c_}));
  EXPECT_EQ(list_.RemoveAt(&list_, list_.GetHeadPosition(&list_)), 1);  // head
  EXPECT_EQ(WalkChecked(), (std::vector<void*>{&c_}));
  EXPECT_EQ(*owned, 42);  // removal at a position never releases the data
  std::free(owned);
}

TEST_F(PointerListTest, RemoveAllReleaseModeFreesDataOtherModesDoNot) {
  for (int i = 0; i < 3; ++i) {
    char* block = static_cast<char*>(std::malloc(16));
    std::strcpy(block, "data");
    list_.AddHead(&list_, block);
  }
  EXPECT_EQ(list_.RemoveAll(&list_, kReleaseData), 3);  // a leak or double free fails ASan
  EXPECT_EQ(list_.GetCount(&list_), 0);
  EXPECT_EQ(list_.GetHeadPosition(&list_), nullptr);

  list_.AddHead(&list_, &a_);
  list_.AddHead(&list_, &b_);
  EXPECT_EQ(list_.RemoveAll(&list_, 0), 2);  // stack data: freeing it would crash
  EXPECT_EQ(list_.RemoveHead(&list_, 0), 0);
}

TEST_F(PointerListTest, SetAtReplacesData) {
  list_.AddHead(&list_, &a_);
  Position head = list_.GetHeadPosition(&list_);
  EXPECT_GE(list_.SetAt(&list_, head, &b_), 0);
  EXPECT_EQ(list_.GetHeadData(&list_), &b_);
  EXPECT_EQ(list_.Find(&list_, &a_), nullptr);
}

struct Item {
  int value;
};

TEST(TypedListTest, RangeWalkFollowsListOrder) {
  TypedList<Item> items;
  int seen = 0;
  for (Item* item : items) seen += item->value;  // empty: no iteration
  EXPECT_EQ(seen, 0);

  Item one{1}, two{2}, three{3};
  items.AddHead(&one);
  items.AddHead(&two);
  items.AddHead(&three);
  std::vector<int> order;
  for (Item* item : items) order.push_back(item->value);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));

  Position pos = items.Find(&two);
  EXPECT_EQ(items.GetAt(pos), &two);
  EXPECT_EQ(items.GetNext(&pos), &one);
  EXPECT_EQ(items.RemoveAt(items.Find(&two)), 2);
  order.clear();
  for (Item* item : items) order.push_back(item->value);
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

TEST(TypedListTest, DeleteAllDestroysElementsAndDestructorFreesNodes) {
  TypedList<Item> owning;
  owning.AddHead(new Item{1});
  owning.AddHead(new Item{2});
  EXPECT_EQ(owning.DeleteAll(), 2);
  EXPECT_EQ(owning.GetCount(), 0);

  Item kept{7};
  {
    TypedList<Item> borrowing;
    borrowing.AddHead(&kept);
  }  // nodes released here; the element stays the caller's
  EXPECT_EQ(kept.value, 7);
}

}  // namespace
}  // namespace veld
