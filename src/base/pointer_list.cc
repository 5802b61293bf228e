// Operations of the pointer list. Nodes are allocated with std::malloc so that an allocation
// failure is a result, not an exception.
#include "base/pointer_list.h"

#include <cstdlib>

namespace veld {
namespace {

// Returns a detached node, or null when std::malloc fails; every caller then returns -1 or null
// and leaves the list alone.
ListNode* NewNode(void* data) {
  auto* node = static_cast<ListNode*>(std::malloc(sizeof(ListNode)));
  if (node == nullptr) return nullptr;
  node->data = data;
  node->next = nullptr;
  node->prev = nullptr;
  return node;
}

// Links a detached node in front of the current head.
void LinkAtHead(PointerList* list, ListNode* node) {
  // Clearing prev keeps the head rule (prev null on the head) that InsertBefore and RemoveAt test.
  node->prev = nullptr;
  node->next = list->head;
  if (list->head != nullptr) list->head->prev = node;
  list->head = node;
  ++list->count;
}

// Any mode but kReleaseData frees only the node. The count drops only while positive: a list of 3
// returns 2, an empty one returns 0.
int RemoveHeadImpl(PointerList* list, int mode) {
  if (list == nullptr) return -1;
  ListNode* old_head = list->head;
  if (old_head == nullptr) return 0;
  // Read before the free, since old_head must not be touched afterwards.
  ListNode* next = old_head->next;
  if (mode == kReleaseData) std::free(old_head->data);
  std::free(old_head);
  list->head = next;
  if (next != nullptr) next->prev = nullptr;
  if (list->count > 0) --list->count;
  return list->count;
}

int RemoveAllImpl(PointerList* list, int mode) {
  if (list == nullptr) return -1;
  // The count is fixed first, so with 3 nodes RemoveHead runs three times and 3 is returned.
  const int start_count = list->count;
  for (int i = 0; i < start_count; ++i) RemoveHeadImpl(list, mode);
  return start_count;
}

void* GetHeadDataImpl(const PointerList* list) {
  if (list == nullptr || list->head == nullptr) return nullptr;
  return list->head->data;
}

int AddHeadImpl(PointerList* list, void* data) {
  // Refusing null data keeps every node's data non-null, so a null from GetNext or GetAt can only
  // mean no element.
  if (list == nullptr || data == nullptr) return -1;
  ListNode* node = NewNode(data);
  if (node == nullptr) return -1;
  LinkAtHead(list, node);
  return list->count;
}

Position InsertBeforeImpl(PointerList* list, Position pos, void* data) {
  if (list == nullptr || pos == nullptr || data == nullptr) return nullptr;
  ListNode* node = NewNode(data);
  if (node == nullptr) return nullptr;
  // LinkAtHead raises the count itself, so this branch skips the increment below.
  if (pos->prev == nullptr) {
    // Before the head: the same node becomes the new head.
    LinkAtHead(list, node);
    return node;
  }
  ListNode* before = pos->prev;
  before->next = node;
  node->prev = before;
  pos->prev = node;
  node->next = pos;
  ++list->count;
  return node;
}

Position InsertAfterImpl(PointerList* list, Position pos, void* data) {
  if (list == nullptr || pos == nullptr || data == nullptr) return nullptr;
  ListNode* node = NewNode(data);
  if (node == nullptr) return nullptr;
  // When pos is the tail, after is null and the new node becomes the tail; the head never changes
  // here.
  ListNode* after = pos->next;
  node->prev = pos;
  node->next = after;
  if (after != nullptr) after->prev = node;
  pos->next = node;
  ++list->count;
  return node;
}

int RemoveAtImpl(PointerList* list, Position pos) {
  if (list == nullptr || pos == nullptr) return -1;
  // A head node goes through RemoveHeadImpl with mode 0, which also moves list->head; data is
  // never freed.
  if (pos->prev == nullptr) return RemoveHeadImpl(list, 0);
  pos->prev->next = pos->next;
  if (pos->next != nullptr) pos->next->prev = pos->prev;
  std::free(pos);
  if (list->count > 0) --list->count;
  return list->count;
}

int GetCountImpl(const PointerList* list) { return list == nullptr ? -1 : list->count; }

Position GetHeadPositionImpl(const PointerList* list) {
  return list == nullptr ? nullptr : list->head;
}

// At the tail null is returned and *pos stays on the last node, so the caller keeps its place.
void* GetNextImpl(const PointerList* list, Position* pos) {
  if (list == nullptr || pos == nullptr || *pos == nullptr) return nullptr;
  ListNode* next = (*pos)->next;
  if (next == nullptr) return nullptr;
  *pos = next;
  return next->data;
}

void* GetPrevImpl(const PointerList* list, Position* pos) {
  if (list == nullptr || pos == nullptr || *pos == nullptr) return nullptr;
  ListNode* prev = (*pos)->prev;
  if (prev == nullptr) return nullptr;
  *pos = prev;
  return prev->data;
}

// Compares pointers, not contents; among duplicates the one nearest the head is returned.
Position FindImpl(const PointerList* list, const void* data) {
  if (list == nullptr) return nullptr;
  for (ListNode* node = list->head; node != nullptr; node = node->next) {
    if (node->data == data) return node;
  }
  return nullptr;
}

void* GetAtImpl(const PointerList* list, Position pos) {
  if (list == nullptr || pos == nullptr) return nullptr;
  return pos->data;
}

// Refuses null data for the same reason as AddHead, and returns 1 on success.
int SetAtImpl(PointerList* list, Position pos, void* data) {
  if (list == nullptr || pos == nullptr || data == nullptr) return -1;
  pos->data = data;
  return 1;
}

// With a count of 3, index 2 takes two steps and index 3 gives null; the node check also ends the
// walk early.
Position FindIndexImpl(const PointerList* list, int index) {
  if (list == nullptr || index < 0 || index >= list->count) return nullptr;
  ListNode* node = list->head;
  for (int i = 0; i < index && node != nullptr; ++i) node = node->next;
  return node;
}

}  // namespace

int ListInit(PointerList* list) {
  if (list == nullptr) return -1;
  list->RemoveAll = RemoveAllImpl;
  list->GetHeadData = GetHeadDataImpl;
  list->AddHead = AddHeadImpl;
  list->InsertBefore = InsertBeforeImpl;
  list->InsertAfter = InsertAfterImpl;
  list->RemoveHead = RemoveHeadImpl;
  list->RemoveAt = RemoveAtImpl;
  list->GetCount = GetCountImpl;
  list->GetHeadPosition = GetHeadPositionImpl;
  list->GetNext = GetNextImpl;
  list->GetPrev = GetPrevImpl;
  list->Find = FindImpl;
  list->GetAt = GetAtImpl;
  list->SetAt = SetAtImpl;
  list->FindIndex = FindIndexImpl;
  list->head = nullptr;
  list->count = 0;
  return 1;
}

}  // namespace veld
