// The page's style sheet, inline in its head: the page fetches nothing.
#pragma once

namespace html {

extern const char PageStyle[];

}  // namespace html
