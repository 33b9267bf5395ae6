#pragma once
#include <stdexcept>

namespace orvo {

// The photo library's source.
struct PhotosSource {
    // The provider id of photo entries.
    static constexpr const char* sourceName = "photokit";

    class MaterializeError : public std::runtime_error {
    public:
        enum class Case { notAPhotoEntry, changed };
        explicit MaterializeError(Case c)
            : std::runtime_error(c == Case::notAPhotoEntry ? "not a photo entry"
                                                           : "the library's item no longer matches the entry"),
              case_(c) {}
        Case errorCase() const noexcept { return case_; }

    private:
        Case case_;
    };
};

}  // namespace orvo
