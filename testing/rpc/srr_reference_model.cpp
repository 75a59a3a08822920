#include "testing/rpc/srr_reference_model.h"

#include <algorithm>

namespace kova {
namespace testing {

SrrReferenceModel::SrrReferenceModel(const std::vector<Queue>& queues) {
  for (const Queue& q : queues) {
    Lane lane;
    lane.key = q.key;
    lane.weight = q.weight;
    lanes_.push_back(lane);
    construction_keys_.push_back(q.key);
  }
  std::stable_sort(lanes_.begin(), lanes_.end(), [](const Lane& a, const Lane& b) { return a.weight > b.weight; });
}

SrrReferenceModel SrrReferenceModel::Transmit() { return SrrReferenceModel({{127, 10}, {96, 5}, {64, 2}, {32, 1}}); }

SrrReferenceModel SrrReferenceModel::Channels() { return SrrReferenceModel({{2, 5}, {1, 2}, {0, 1}}); }

void SrrReferenceModel::Push(uint32_t key, int id) {
  auto it = std::find_if(lanes_.begin(), lanes_.end(), [key](const Lane& l) { return l.key == key; });
  if (it == lanes_.end()) {
    uint32_t last = construction_keys_.back();
    it = std::find_if(lanes_.begin(), lanes_.end(), [last](const Lane& l) { return l.key == last; });
  }
  it->ids.push_back(id);
}

boost::optional<SrrReferenceModel::Popped> SrrReferenceModel::Pop() {
  // Who may give: a lane with turns left and something queued, looked for from the lane that
  // holds the turn onwards, wrapping.
  const size_t n = lanes_.size();
  for (size_t step = 0; step < n; ++step) {
    Lane& lane = lanes_[(turn_ + step) % n];
    if (lane.used >= lane.weight || lane.ids.empty()) continue;
    Popped popped{lane.ids.front(), lane.key, false};
    lane.ids.pop_front();
    ++lane.used;
    // The turn passes on only when the lane has used its share.
    if (lane.used == lane.weight) turn_ = (turn_ + step + 1) % n;
    // The round is over once no lane could give again.
    bool over = std::all_of(lanes_.begin(), lanes_.end(),
                            [](const Lane& l) { return l.used == l.weight || l.ids.empty(); });
    if (over) {
      popped.new_round = true;
      turn_ = 0;
      for (Lane& l : lanes_) l.used = 0;
    }
    return popped;
  }
  return boost::none;
}

std::vector<SrrReferenceModel::Popped> SrrReferenceModel::Drain() {
  std::vector<Popped> out;
  while (auto popped = Pop()) out.push_back(*popped);
  return out;
}

size_t SrrReferenceModel::Size() const {
  size_t size = 0;
  for (const Lane& l : lanes_) size += l.ids.size();
  return size;
}

}  // namespace testing
}  // namespace kova
