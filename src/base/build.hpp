// Version text and the build number folded from the source files' stamps.
#pragma once

#include <string_view>

namespace ferrulink {

inline constexpr std::string_view kVersion = "1.1";

// Folds a "$Rev: N $" stamp into the process-wide build number.
void GetBuild(std::string_view stamp);
int BuildNumber();
// A signed decimal integer, or def when the text is not one.
int AtoiDef(std::string_view text, int def);

}  // namespace ferrulink

#define FERRULINK_CAT2(a, b) a##b
#define FERRULINK_CAT(a, b) FERRULINK_CAT2(a, b)
// Every source file folds its stamp once, at start-up.
#define FERRULINK_REVISION(stamp)                                                                      \
  namespace {                                                                                          \
  [[maybe_unused]] const bool FERRULINK_CAT(revisionFolded, __LINE__) = (::ferrulink::GetBuild(stamp), \
                                                                         true);                        \
  }

// The stamps of the units the source files belong to.
#define FERRULINK_REV_MAIN "$Rev: 6137 $"
#define FERRULINK_REV_CONFIG "$Rev: 5502 $"
#define FERRULINK_REV_COMMON "$Rev: 5502 $"
#define FERRULINK_REV_USAGE "$Rev: 5389 $"
#define FERRULINK_REV_PROCATTR "$Rev: 5347 $"
#define FERRULINK_REV_PASSWORD "$Rev: 5546 $"
