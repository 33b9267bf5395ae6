#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace orvo {

// Conditions of a walked item that bear on its collection. Every flag but
// `derived` makes an entry not collectable.
enum class EntryFlag { dataless, unstable, refused, oversize, symlink, derived };

// In declaration order.
inline constexpr std::array<EntryFlag, 6> allEntryFlags{EntryFlag::dataless, EntryFlag::unstable, EntryFlag::refused,
                                                        EntryFlag::oversize, EntryFlag::symlink, EntryFlag::derived};

std::string_view text(EntryFlag flag) noexcept;
// The flag whose raw text is `text`; nothing for any other text.
std::optional<EntryFlag> entryFlagFromText(std::string_view value) noexcept;
// Order of the raw texts, the order in which entries list their flags.
bool rawTextLess(EntryFlag a, EntryFlag b) noexcept;

}  // namespace orvo
