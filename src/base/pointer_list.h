// PointerList: the gateway's one container, a doubly linked list of untyped data pointers
// whose record carries its own operations (list.Op(&list, ...)). The list owns its nodes,
// never its data, except when RemoveHead/RemoveAll run with kReleaseData.
// Not thread safe: every shared list is guarded by its owner's lock.
#pragma once

#include <cstdint>

namespace veld {

// One element. A node pointer is what the operations call a position.
struct ListNode {
  void* data;      // the user's pointer, never null
  ListNode* next;  // towards the tail, null on the tail
  ListNode* prev;  // towards the head, null on the head
};

using Position = ListNode*;

// Release mode for RemoveHead/RemoveAll: also release each node's data with std::free.
inline constexpr int kReleaseData = 999;

// The list record. Fill it with ListInit before any use; call the operations through the
// record with the record as first argument. Every operation accepts a null list and then
// returns -1 or null and changes nothing. New elements enter at the head, so a walk from the
// head visits the newest element first.
//
// Walking a list: pos = GetHeadPosition(list); if pos is null the list is empty; handle
// GetAt(list, pos); then handle every non-null result of GetNext(list, &pos).
struct PointerList {
  // Removes as many head nodes as the count held at the start (mode as for RemoveHead).
  // Returns that count (0 for an empty list), -1 for a null list.
  int (*RemoveAll)(PointerList* list, int mode);
  // Data of the head node; null for an empty or null list.
  void* (*GetHeadData)(const PointerList* list);
  // Adds a node at the head. Returns the new count; -1 for a null list, null data or no
  // memory (the list is then unchanged).
  int (*AddHead)(PointerList* list, void* data);
  // Adds a node just before `pos`; before the head the new node becomes the head. Returns
  // the new node's position; null for a null list, null `pos`, null data or no memory.
  Position (*InsertBefore)(PointerList* list, Position pos, void* data);
  // Adds a node just after `pos`. Returns the new node's position; null for a null list,
  // null `pos`, null data or no memory.
  Position (*InsertAfter)(PointerList* list, Position pos, void* data);
  // Removes the head node; with kReleaseData its data is released with std::free, any other
  // mode leaves the data alone. Returns the new count (0 for an empty list), -1 for a null
  // list.
  int (*RemoveHead)(PointerList* list, int mode);
  // Removes the node at `pos` without releasing its data. Returns the new count; -1 for a
  // null list or null `pos`. REQUIRES: `pos` is a position of this list.
  int (*RemoveAt)(PointerList* list, Position pos);
  // Number of nodes; -1 for a null list.
  int (*GetCount)(const PointerList* list);
  // Position of the head node; null for an empty or null list.
  Position (*GetHeadPosition)(const PointerList* list);
  // Moves *pos to the following node and returns its data. When there is no following
  // node (or pos/*pos is null) returns null and leaves *pos unchanged.
  void* (*GetNext)(const PointerList* list, Position* pos);
  // The same towards the head.
  void* (*GetPrev)(const PointerList* list, Position* pos);
  // Position of the first node from the head whose data pointer equals `data`, or null.
  Position (*Find)(const PointerList* list, const void* data);
  // Data at `pos`; null for a null `pos`.
  void* (*GetAt)(const PointerList* list, Position pos);
  // Replaces the data at `pos`. Returns 1; -1 for a null list, null `pos` or null data.
  int (*SetAt)(PointerList* list, Position pos, void* data);
  // Position of the index-th node from the head (0-based); null when index is negative,
  // not below the count, or the list runs out.
  Position (*FindIndex)(const PointerList* list, int index);

  ListNode* head;  // first node, null when empty
  int32_t count;   // number of nodes
};

// Sets the fifteen operations, an empty head and a zero count on a caller-allocated record.
// Returns 1, or -1 for a null list. A record that already holds nodes must be emptied with
// RemoveAll first, or its nodes leak.
int ListInit(PointerList* list);

}  // namespace veld
