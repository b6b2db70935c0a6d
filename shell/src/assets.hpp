#pragma once
// The interface's files as the build embeds them: each stored Brotli-compressed, with the SHA-256
// source expressions of the scripts that the page's security policy allows.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/api.hpp"

namespace varnel::shell {

struct EmbeddedFile {
    std::string_view path;                    // "/index.html", "/assets/index-<hash>.js", ...
    std::span<const unsigned char> brotli;    // the file as stored
    std::size_t size = 0;                     // the file as served, unpacked
};

// Hashes of the inline scripts of one page ("sha256-<base64>").
struct PageScriptHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

// What the build generates from the built interface.
struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    std::span<const std::string_view> script_hashes;  // apply to every served page
    std::span<const PageScriptHashes> page_hashes;    // per page, inline scripts only
};

// Read-only lookup over the embedded files, shared by every window without locking.
class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(const EmbeddedAssets& assets);

    const EmbeddedFile* find(std::string_view path) const;
    std::size_t size() const { return files_.size(); }
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }
    // Hashes of one page's inline scripts (empty for pages without any).
    std::vector<std::string> page_hashes(std::string_view page) const;

private:
    std::vector<EmbeddedFile> files_;  // sorted by path
    std::vector<std::string> script_hashes_;
    std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes_;
};

// Unpacks one file; fails when the stored data is not valid Brotli or unpacks to another size.
Result<std::string, ShellError> unpack(const EmbeddedFile& file);

// Content type for a served path, from its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace varnel::shell
