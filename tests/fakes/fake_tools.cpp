#include "fakes/fake_tools.hpp"

#include <sys/stat.h>

#include <fstream>

namespace kavex::fakes {

namespace {

// The text in single quotes for sh.
std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

}  // namespace

void write_script(const std::filesystem::path& path, const std::string& body) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(path.c_str(), 0755);
}

FakeToolBox::FakeToolBox(std::filesystem::path program, std::filesystem::path dir)
    : program_(std::move(program)), dir_(std::move(dir)) {}

std::filesystem::path FakeToolBox::plant(const std::string& name) const {
    plant_at(dir_ / name, name);
    return dir_ / name;
}

void FakeToolBox::plant_at(const std::filesystem::path& path, const std::string& name) const {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    write_script(path, "exec " + sh_quote(program_.string()) + " --as " + sh_quote(name) + " --dir " +
                           sh_quote(dir_.string()) + " -- \"$@\"");
}

void FakeToolBox::set_table(const std::string& json) const {
    std::ofstream(dir_ / "table.json", std::ios::binary | std::ios::trunc) << json;
}

void FakeToolBox::set_ca(const std::string& pem) const {
    std::ofstream(dir_ / "ca.pem", std::ios::binary | std::ios::trunc) << pem;
}

std::vector<std::string> FakeToolBox::calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<std::string> FakeToolBox::calls_of(const std::string& name) const {
    std::vector<std::string> out;
    const std::string tag = "{\"tool\":\"" + name + "\",";
    for (auto& c : calls())
        if (c.rfind(tag, 0) == 0) out.push_back(std::move(c));
    return out;
}

}  // namespace kavex::fakes
