// The wizard's skin laid out and drawn without a display, as the wizard
// lays it out: where its controls are and what each page looks like.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "tools/player/picture.h"

namespace player {

struct Point {
    int x = 0;
    int y = 0;
};

class SkinPages {
  public:
    // Builds "UninstallFrame.xml" of the skin the program carries; throws
    // std::runtime_error when it cannot.
    SkinPages();
    ~SkinPages();
    SkinPages(const SkinPages&) = delete;
    SkinPages& operator=(const SkinPages&) = delete;

    // The rows of the questionnaire that are on show (1 to 4).
    void SetQuestions(int questions);
    // The centre of control `name`, in skin units, with its page on show;
    // nothing when the skin has no such control or it is hidden.
    std::optional<Point> Centre(std::string_view name);
    // Page `page` (1 to 4) as drawn with nothing filled in, at scale 1.
    const Picture& PageOf(int page);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace player
