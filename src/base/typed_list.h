// TypedList<T>: a PointerList of T* with the same operations and results, typed, so that no
// code outside this header converts to and from void*. It owns its nodes (released by the
// destructor), never the elements unless DeleteAll or RemoveAll(kReleaseData) is called.
// Not thread safe: the owner's lock guards every call, a whole walk included.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>

#include "base/pointer_list.h"

namespace veld {

template <class T>
class TypedList {
 public:
  TypedList() { ListInit(&list_); }
  ~TypedList() { list_.RemoveAll(&list_, 0); }
  TypedList(const TypedList&) = delete;
  TypedList& operator=(const TypedList&) = delete;
  TypedList(TypedList&&) = delete;
  TypedList& operator=(TypedList&&) = delete;

  // Forward walk in the list's own order: head first, then GetNext until it yields null.
  // Removing the element under the iterator invalidates it.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T**;
    using reference = T*;

    Iterator() = default;
    Iterator(const PointerList* list, Position pos) : list_(list), pos_(pos) {}
    T* operator*() const { return static_cast<T*>(list_->GetAt(list_, pos_)); }
    Iterator& operator++() {
      if (list_->GetNext(list_, &pos_) == nullptr) pos_ = nullptr;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    Position position() const { return pos_; }
    bool operator==(const Iterator& other) const { return pos_ == other.pos_; }

   private:
    const PointerList* list_ = nullptr;
    Position pos_ = nullptr;
  };

  Iterator begin() const { return Iterator(&list_, list_.GetHeadPosition(&list_)); }
  Iterator end() const { return Iterator(&list_, nullptr); }

  // The operations below return exactly what the PointerList operation of the same name
  // returns (see pointer_list.h).
  int RemoveAll(int mode) { return list_.RemoveAll(&list_, mode); }
  T* GetHeadData() const { return static_cast<T*>(list_.GetHeadData(&list_)); }
  int AddHead(T* item) { return list_.AddHead(&list_, item); }
  Position InsertBefore(Position pos, T* item) { return list_.InsertBefore(&list_, pos, item); }
  Position InsertAfter(Position pos, T* item) { return list_.InsertAfter(&list_, pos, item); }
  int RemoveHead(int mode) { return list_.RemoveHead(&list_, mode); }
  int RemoveAt(Position pos) { return list_.RemoveAt(&list_, pos); }
  int GetCount() const { return list_.GetCount(&list_); }
  Position GetHeadPosition() const { return list_.GetHeadPosition(&list_); }
  T* GetNext(Position* pos) const { return static_cast<T*>(list_.GetNext(&list_, pos)); }
  T* GetPrev(Position* pos) const { return static_cast<T*>(list_.GetPrev(&list_, pos)); }
  Position Find(const T* item) const { return list_.Find(&list_, item); }
  T* GetAt(Position pos) const { return static_cast<T*>(list_.GetAt(&list_, pos)); }
  int SetAt(Position pos, T* item) { return list_.SetAt(&list_, pos, item); }
  Position FindIndex(int index) const { return list_.FindIndex(&list_, index); }

  // Removes every node and destroys each element with `delete`. Use it for elements made
  // with `new`; RemoveAll(kReleaseData) is only for elements from std::malloc. Returns the
  // number of elements removed.
  int DeleteAll() {
    int removed = 0;
    while (list_.head != nullptr) {
      delete static_cast<T*>(list_.head->data);
      list_.RemoveHead(&list_, 0);
      ++removed;
    }
    return removed;
  }

  // Exchanges the elements of the two lists (nodes and count; no element is touched), so a
  // list built off to the side replaces a shared one in a single step under its lock.
  void Swap(TypedList& other) {
    std::swap(list_.head, other.list_.head);
    std::swap(list_.count, other.list_.count);
  }

  // The underlying record, for code that must hand the list to a PointerList interface.
  PointerList* raw() { return &list_; }
  const PointerList* raw() const { return &list_; }

 private:
  PointerList list_;
};

}  // namespace veld
