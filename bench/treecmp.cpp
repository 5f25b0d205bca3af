// Compares two trees entry by entry (kind, mode, owner, times, link targets, digests, extended
// attributes and ACLs, hard-link groups, allocated blocks) and prints every difference.
//
// Usage: bench_treecmp [--no-owners] [--no-blocks] EXPECTED ACTUAL   (exit 0: no difference)
#include <cstdio>
#include <cstring>
#include <string>

#include "../tests/support/tree_compare.h"

int main(int argc, char** argv) {
    ark::test::TreeCompareOptions options;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "--no-owners") == 0)
            options.owners = false;
        else if (std::strcmp(argv[first], "--no-blocks") == 0)
            options.blocks = false;
        else
            break;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: bench_treecmp [--no-owners] [--no-blocks] EXPECTED ACTUAL\n");
        return 2;
    }
    const auto differences = ark::test::CompareTrees(argv[first], argv[first + 1], options);
    for (const std::string& d : differences)
        std::printf("%s\n", d.c_str());
    std::printf("%zu differences\n", differences.size());
    return differences.empty() ? 0 : 1;
}
