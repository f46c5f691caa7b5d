// Fixed answers of the final build that the tracking build keeps for hosts
// written against it.
#ifndef MEMORYDLL_FRAME_FIXED_TEXTS_H
#define MEMORYDLL_FRAME_FIXED_TEXTS_H

namespace vesk::orl::memory {

inline constexpr char kDebugOnlyText[] = "Only available in DEBUG builds";
static_assert(sizeof kDebugOnlyText == 31);

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_FRAME_FIXED_TEXTS_H
