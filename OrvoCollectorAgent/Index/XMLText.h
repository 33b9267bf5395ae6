#pragma once
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Collects the text of chosen elements of an XML document, one trimmed run
// per collected element, in document order. Names are qualified names as
// written ("w:t"): namespace processing is off.
class XMLText {
public:
    explicit XMLText(std::set<std::string, std::less<>> elements) : elements_(std::move(elements)) {}

    void didStartElement(std::string_view name);
    void foundCharacters(std::string_view characters);
    void didEndElement(std::string_view name);

    const std::vector<std::string>& runs() const noexcept { return runs_; }
    int depth() const noexcept { return depth_; }

    // Runs expat over the bytes: no namespaces, no external entities, and a
    // document that declares any entity is stopped there (what was collected
    // before counts). Collection also stops once the runs hold `maxBytes`.
    // Whether the document was well formed is not reported.
    void parse(std::string_view bytes, std::size_t maxBytes);

private:
    std::set<std::string, std::less<>> elements_;
    int depth_ = 0;
    std::vector<std::string> runs_;
    std::string current_;
    std::size_t collected_ = 0;
    std::size_t maxBytes_ = 0;
    bool full_ = false;
};

}  // namespace orvo
