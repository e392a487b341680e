#pragma once
// The distributed window's icon comes from the app's "logo.ico". The window
// shell reads ICO files whose images are bitmaps, but not the PNG images that
// most ICO files (the program's own logos among them) hold today.
#include <string>
#include <string_view>

namespace quorvel {

// The largest PNG image inside an ICO file; the bytes unchanged when it holds
// none, or is no ICO file the reader understands.
std::string windowIconImage(std::string_view ico);

}  // namespace quorvel
