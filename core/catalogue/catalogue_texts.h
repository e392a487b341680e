#pragma once
// Bounds on the texts a catalogue row holds. Every writer checks them before
// it writes anything, so a catalogue the program made always restores and
// the manager's lists stay quick to draw.
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace quorvel {

inline constexpr std::size_t kMaxAppNameChars = 200;
inline constexpr std::size_t kMaxAppDescriptionChars = 2000;
inline constexpr std::size_t kMaxRequirementChars = 200000;

// Characters as the user counts them: UTF-8 code points, not bytes.
std::size_t countCharacters(std::string_view text);

// "nome muito longo: use no máximo 200 caracteres" and the like; none when the text fits.
Status checkAppName(std::string_view name);
Status checkAppDescription(std::string_view description);
Status checkRequirementContent(std::string_view content);
// Name, then description.
Status checkAppTexts(std::string_view name, std::string_view description);

}  // namespace quorvel
