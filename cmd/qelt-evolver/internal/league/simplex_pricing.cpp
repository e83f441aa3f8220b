// Pricing: which column enters (steepest edge with exact norms after each fold and measured
// leaders in between; Bland's rule against cycling), and the column norms it weighs.

#include "league/simplex.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace league::simplex {

void Simplex::recomputeNorms() {
  for (Index j = 0; j < n_; ++j) {
    norms_[j] = squaredNorm(t_.data() + j * height_);
    foldedNorms_[j] = norms_[j];
  }
  work_ += static_cast<double>(m_) * static_cast<double>(n_);
}

std::optional<Index> Simplex::steepestColumn() {
  const double* objective = objWork_.data();
  const Index want = pending_ == 0 ? 1 : std::min<Index>(kMeasured, n_);
  // The leading columns by the stored norms, best first (the first column on ties).
  std::array<std::pair<double, Index>, kMeasured> lead{};
  Index leads = 0;
  for (Index j = 0; j < n_; ++j) {
    const double r = objective[j];
    if (r < -kOptimality) {
      // Estimated norms may lie a rounding below 0.
      const double score = r * r / (1.0 + std::max(0.0, norms_[j]));
      if (leads < want || score > lead[leads - 1].first) {
        Index at = std::min(leads, want - 1);
        while (at > 0 && score > lead[at - 1].first) {
          lead[at] = lead[at - 1];
          --at;
        }
        lead[at] = {score, j};
        leads = std::min(leads + 1, want);
      }
    }
  }
  if (leads == 0) {
    return std::nullopt;
  }
  if (pending_ == 0) {
    return lead[0].second;
  }
  std::optional<Index> best;
  double bestScore = 0;
  for (Index c = 0; c < leads; ++c) {
    const Index j = lead[c].second;
    const double norm = exactNorm(j);
    norms_[j] = norm;
    const double r = objective[j];
    const double score = r * r / (1.0 + norm);
    if (!best || score > bestScore || (score == bestScore && j < *best)) {
      best = j;
      bestScore = score;
    }
  }
  return best;
}

std::optional<Index> Simplex::blandColumn() const {
  const double* objective = objWork_.data();
  std::optional<Index> best;
  for (Index j = 0; j < n_; ++j) {
    if (objective[j] < -kOptimality && (!best || colVar_[j] < colVar_[*best])) {
      best = j;
    }
  }
  return best;
}

double Simplex::exactNorm(Index j) {
  if (colSlot_[j] == kNone && unchangedSinceFold(j)) {
    return foldedNorms_[j];
  }
  columnInto(j, scratch_.data());
  return squaredNorm(scratch_.data());
}

bool Simplex::unchangedSinceFold(Index j) const {
  for (Index l = 0; l < pending_; ++l) {
    if (r_[l * stride_ + j] != 0.0) {
      return false;
    }
  }
  for (Index s = 0; s < slotRow_.size(); ++s) {
    if (xRows_[s * stride_ + j] != t_[j * height_ + slotRow_[s]]) {
      return false;
    }
  }
  return true;
}

}  // namespace league::simplex
