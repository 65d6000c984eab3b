// A module's latest values in the timeline's windows and their median, its
// level: kept sorted as each window's value comes and the oldest goes, a
// thousand windows for each module of a run.
#pragma once

#include <cstddef>

inline constexpr std::size_t HistoryWindows = 32;
inline constexpr std::size_t MinHistory = 4;  // windows of a module before its level is judged against

class History {
 public:
  History();

  /// Adds `x`, the oldest of HistoryWindows leaving: by vectors where the
  /// processor has AVX2, else by the loop below.
  void add(double x);
  bool ready() const { return count_ >= MinHistory; }
  double median() const;

  /// The two ways add works, for the tests to hold alike.
  void addByVectors(double x);
  void addByLoop(double x);

 private:
  double values_[HistoryWindows] = {};  // as they came, the oldest at count_ % HistoryWindows once full
  // Sorted, between a place at each end for the vectors' loads shifted by
  // one; every place past the values holds +inf, above any of them.
  double room_[HistoryWindows + 2];
  std::size_t count_ = 0;
  double *sorted() { return room_ + 1; }
  const double *sorted() const { return room_ + 1; }
};
