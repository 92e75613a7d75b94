// Writes the front end's command types (TypeScript) from the command table,
// the argument records' readers and the typed command bodies, so that a
// front-end call that no longer matches the back end fails its type check.
// Usage: kavex_command_types OUT.ts (rewritten only when the text changes).

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "commands/command_types.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kavex_command_types OUT.ts\n");
        return 2;
    }
    const std::string text = kavex::commands::command_types_ts();
    std::ifstream in(argv[1], std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && old == text) return 0;
    // Two build folders may write it at once: each renames a whole file in.
    const std::string temp = std::string(argv[1]) + ".tmp-" + std::to_string(::getpid());
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out || std::rename(temp.c_str(), argv[1]) != 0) {
        std::remove(temp.c_str());
        std::fprintf(stderr, "kavex_command_types: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
