// Runs a libFuzzer harness over files and directories of inputs, for builds
// without libFuzzer: every seed goes through the harness once.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int runFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "can't read %s\n", path.c_str());
        return 1;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The empty input runs first, with a null pointer, and isn't counted, so it can't make a run
    // without files succeed.
    LLVMFuzzerTestOneInput(nullptr, 0);
    int failures = 0, inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    failures += runFile(entry.path());
                    ++inputs;
                }
            }
        } else {
            // A path that doesn't exist lands here too, and counts as a failure when it can't be
            // opened.
            failures += runFile(path);
            ++inputs;
        }
    }
    printf("%d inputs replayed\n", inputs);
    // Failures are unreadable files only; a broken invariant aborts inside the harness. A run that
    // found no inputs returns 1.
    return failures == 0 && inputs > 0 ? 0 : 1;
}
