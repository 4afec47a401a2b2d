// The settings of the start-up program: the whole configuration of Velmora. They are fixed
// when the program is built; nothing reads a command line, an environment variable or a file.

#ifndef VELMORA_APP_SETTINGS_H_
#define VELMORA_APP_SETTINGS_H_

#include <string_view>

#include "app/service_address.h"

namespace velmora {

inline constexpr long long DAY_IN_MS = 86400000;
inline constexpr std::string_view app_title = "Velmora";
// Supplied with the build (VELMORA_TARGET_URL).
inline constexpr std::string_view target_url = built_target_url;
inline constexpr std::string_view start_dimensions = "550x550";
inline constexpr long long days_allowed_open = 3;
inline constexpr long long auto_close_app_ms = DAY_IN_MS * days_allowed_open;
inline constexpr std::string_view adj_font_family_name = "Microsoft Sans Serif";
inline constexpr std::string_view adj_color_background_main = "#b8b8b9";
inline constexpr std::string_view adj_color_title_background = "#414141";
inline constexpr std::string_view adj_color_background_transcript = "#414141";
inline constexpr std::string_view adj_color_text = "#b8b8b9";
inline constexpr double adj_font_size_param = 0.021;

}  // namespace velmora

#endif  // VELMORA_APP_SETTINGS_H_
