// Runs a fuzz target over files and folders of saved inputs, for builds without libFuzzer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

// Gathers the paths given as arguments, sorts them and passes the full content of one after
// another to the fuzz target, whose return value is ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size);

namespace {

void replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            // Goes one level deep: subfolders are skipped.
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        } else {
            files.push_back(path);
        }
    }
    // Directory iteration has no specified order; sorting makes runs over the same paths
    // repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        replay(file);
    }
    std::cout << "replayed " << files.size() << " inputs\n";
    // With no input the run fails rather than passing unnoticed.
    return files.empty() ? 1 : 0;
}
