// A first-in-first-out queue with many producers and one consumer and no lock: a push is one
// atomic exchange and one store, so a producer never waits for the consumer or for another
// producer, and neither side ever sleeps in the kernel. The RPC channel keeps its pending
// operations in one and the event-loop dispatcher its coalesced callbacks. A few emptied nodes
// are kept for reuse, so a steady flow allocates nothing.
// Threads: Push from any thread; Pop, Peek, LastPushed and Empty from one consumer thread at a
// time (hand-overs between consumers need a happens-before of their own). Failures: none but
// allocation (Push throws std::bad_alloc and queues nothing).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

namespace kova {
namespace queue {

template <class T>
class MpscQueue {
 public:
  // Identifies one pushed element while it is queued; compare with the value Pop reports.
  using Mark = const void*;

  MpscQueue() : head_(new Node), tail_(head_.load(std::memory_order_relaxed)) {}
  // Destroys the queued elements unrun. No push may run concurrently.
  ~MpscQueue() {
    T dropped;
    while (Pop(&dropped)) dropped = T();
    delete tail_;
    for (auto& slot : spares_) delete slot.load(std::memory_order_relaxed);
  }
  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;

  // Appends at the back. Elements of one producer keep their order.
  void Push(T value) {
    Node* node = TakeSpare();
    node->value = std::move(value);
    node->next.store(nullptr, std::memory_order_relaxed);
    // Between the exchange and the link the consumer sees the queue end at `previous`: it finds
    // the later elements once the link is stored.
    Node* previous = head_.exchange(node, std::memory_order_seq_cst);
    previous->next.store(node, std::memory_order_release);
  }

  // Moves the front element into *out; false when none is visible yet. `mark`, when given,
  // receives the popped element's mark.
  bool Pop(T* out, Mark* mark = nullptr) {
    Node* front = tail_;
    Node* next = front->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    *out = std::move(next->value);
    next->value = T();
    if (mark != nullptr) *mark = next;
    // `next` becomes the empty front node; the old one is kept or freed.
    tail_ = next;
    GiveSpare(front);
    return true;
  }

  // The front element without taking it; null when none is visible yet.
  T* Peek() {
    Node* next = tail_->next.load(std::memory_order_acquire);
    return next != nullptr ? &next->value : nullptr;
  }

  // The mark of the element pushed last, null when nothing is queued. Popping up to and
  // including it takes exactly what was pushed before this call (and maybe pushes racing it).
  Mark LastPushed() const {
    Node* last = head_.load(std::memory_order_seq_cst);
    return last == tail_ ? nullptr : last;
  }

  // Nothing pushed and not yet popped, counting a push still linking itself in.
  bool Empty() const { return head_.load(std::memory_order_seq_cst) == tail_; }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    T value{};
  };
  static constexpr std::size_t kSpares = 8;

  Node* TakeSpare() {
    for (auto& slot : spares_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      Node* node = slot.exchange(nullptr, std::memory_order_acquire);
      if (node != nullptr) return node;
    }
    return new Node;
  }

  void GiveSpare(Node* node) {
    for (auto& slot : spares_) {
      Node* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, node, std::memory_order_release, std::memory_order_relaxed)) {
        return;
      }
    }
    delete node;
  }

  // The two ends on cache lines of their own, so producers and the consumer do not share one;
  // padding rather than alignas keeps the owners' alignment ordinary.
  static constexpr std::size_t kLine = 64;
  // Producers' end: the node pushed last.
  std::atomic<Node*> head_;
  char head_line_[kLine - sizeof(std::atomic<Node*>)];
  // Consumer's end: the empty node in front of the first element.
  Node* tail_;
  char tail_line_[kLine - sizeof(Node*)];
  std::array<std::atomic<Node*>, kSpares> spares_{};
};

}  // namespace queue
}  // namespace kova
