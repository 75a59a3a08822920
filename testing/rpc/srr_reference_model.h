// Test helper: a plain model of the weighted round-robin rule of kova::sched::SrrQueue, so
// tests can predict in which order queued items leave it (the connection's frames reach the
// wire in this order). Items are ids; the model says which id each pop yields and whether the
// pop ended the round.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <boost/optional.hpp>

namespace kova {
namespace testing {

class SrrReferenceModel {
 public:
  struct Queue {
    uint32_t key;
    uint64_t weight;
  };
  struct Popped {
    int id;
    uint32_t key;
    bool new_round;  // the pop ended the round (result 2)
  };

  // Queues in construction order; they are served in descending weight, equal weights in
  // construction order.
  explicit SrrReferenceModel(const std::vector<Queue>& queues);
  // The transmit queues of an RPC connection: keys 127, 96, 64, 32 with weights 10, 5, 2, 1.
  static SrrReferenceModel Transmit();
  // The channel scheduler: keys 2, 1, 0 with weights 5, 2, 1.
  static SrrReferenceModel Channels();

  // A key no queue has goes to the queue built last.
  void Push(uint32_t key, int id);
  // None when every queue is empty.
  boost::optional<Popped> Pop();
  // Pops until empty.
  std::vector<Popped> Drain();
  size_t Size() const;

 private:
  struct Lane {
    uint32_t key;
    uint64_t weight;
    uint64_t used = 0;  // turns taken in this round
    std::deque<int> ids;
  };
  std::vector<Lane> lanes_;  // in serving order
  std::vector<uint32_t> construction_keys_;
  size_t turn_ = 0;  // the lane that holds the turn
};

}  // namespace testing
}  // namespace kova
