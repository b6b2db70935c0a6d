/*
 * Builds a read-only lookup over the embedded files: the constructor sorts a copy of the file list
 * by path so that find can binary-search it, and copies the script hashes into owned strings.
 * unpack expands one stored file with Brotli and checks it against its recorded size, and
 * content_type_for maps a path's extension to a content type.
 */
#include "shell/src/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace varnel::shell {

AssetTable::AssetTable(const EmbeddedAssets& assets) : files_(assets.files.begin(), assets.files.end()) {
    // find relies on this order, since lower_bound on an unsorted vector can miss a file that is
    // present.
    std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (auto h : assets.script_hashes) script_hashes_.emplace_back(h);
    for (const auto& page : assets.page_hashes) {
        std::vector<std::string> hashes(page.hashes.begin(), page.hashes.end());
        page_hashes_.emplace_back(std::string(page.page), std::move(hashes));
    }
}

const EmbeddedFile* AssetTable::find(std::string_view path) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    // lower_bound stops at the first path not less than the key, e.g. "/a.json" when looking for
    // "/a.js", so equality must be checked.
    return it != files_.end() && it->path == path ? &*it : nullptr;
}

std::vector<std::string> AssetTable::page_hashes(std::string_view page) const {
    // Linear scan returning a copy; with duplicate page names the first entry wins.
    for (const auto& [name, hashes] : page_hashes_)
        if (name == page) return hashes;
    return {};
}

Result<std::string, ShellError> unpack(const EmbeddedFile& file) {
    // One byte more than recorded, so that a file that unpacks larger is told from an exact fit.
    std::string out(file.size + 1, '\0');
    std::size_t decoded = out.size();
    const auto rc = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded,
                                            reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size)
        return Err{ShellError("embedded file ") + std::string(file.path) + " is damaged"};
    // Drops the spare byte, e.g. a 10-byte file uses an 11-byte buffer that is cut back to 10.
    out.resize(decoded);
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
    }};
    for (const auto& [ext, type] : kTypes)
        if (path.size() > ext.size() && path.ends_with(ext)) return type;
    return "application/octet-stream";
}

}  // namespace varnel::shell
