#pragma once
// The page's files, compiled into the program from daemon/web/page/ at build time: nothing is read
// from disk while it runs.
#include <span>
#include <string_view>

namespace dustel::web {

struct PageFile {
    /// Where it is served: "/", "/app.js", "/style.css".
    std::string_view path;
    std::string_view content_type;
    std::string_view body;
};

std::span<const PageFile> page_files();

}  // namespace dustel::web
