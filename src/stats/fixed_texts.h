// Fixed answers of the final build that the tracking build gives too, for
// hosts written against the final build. Below both, so that the exports of
// either configuration take them from one place.
#ifndef MEMORYDLL_STATS_FIXED_TEXTS_H
#define MEMORYDLL_STATS_FIXED_TEXTS_H

namespace vesk::orl::memory {

inline constexpr char kDebugOnlyText[] = "Only available in DEBUG builds";
static_assert(sizeof kDebugOnlyText == 31);

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_STATS_FIXED_TEXTS_H
