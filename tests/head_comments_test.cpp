// The engine's head comments against the code they describe: each core
// module's "Depends on" line names exactly the core modules its files
// include, and each file's [SECTION] index lists its section markers in
// order. A reader trusts these to see the layers, so they are checked here
// instead of by eye.
//
// A module is every name under core/ with a .h or .cpp file: its head comment
// is the header's (the .cpp's where there is no header), its includes are
// those of both files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> text_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string file_text(const fs::path &path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string rtrim(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The NAME of every "core/NAME" in a line (a ".h" after it is no part of it).
std::vector<std::string> core_names(const std::string &line)
{
    std::vector<std::string> names;
    for (size_t pos = line.find("core/"); pos != std::string::npos; pos = line.find("core/", pos + 1)) {
        size_t end = pos + 5;
        while (end < line.size() && is_name_char(line[end]))
            end++;
        // A name ends with a letter or digit: "core/x-" is "x" before a dash.
        while (end > pos + 5 && line[end - 1] == '-')
            end--;
        if (end > pos + 5)
            names.push_back(line.substr(pos + 5, end - pos - 5));
    }
    return names;
}

// The text after `prefix` when the line starts with it.
std::optional<std::string> after(const std::string &line, const std::string &prefix)
{
    if (line.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return line.substr(prefix.size());
}

// The leading run of // lines.
std::vector<std::string> head_comment(const std::string &text)
{
    std::vector<std::string> head;
    for (const std::string &line : text_lines(text)) {
        if (line.rfind("//", 0) != 0)
            break;
        head.push_back(rtrim(line));
    }
    return head;
}

// The core modules named by the head comment's "Depends on" paragraph (from
// that line to the next empty comment line), or nothing when it has none.
// Only core/NAME words count; libraries and reasons in brackets are prose.
std::optional<std::set<std::string>> depends_on(const std::string &text)
{
    std::vector<std::string> head = head_comment(text);
    auto start = std::find_if(head.begin(), head.end(), [](const std::string &line) {
        return line.find("Depends on") != std::string::npos;
    });
    if (start == head.end())
        return std::nullopt;

    std::set<std::string> names;
    for (auto it = start; it != head.end() && *it != "//"; ++it)
        for (const std::string &name : core_names(*it))
            names.insert(name);
    return names;
}

// The core modules a file includes.
std::set<std::string> core_includes(const std::string &text)
{
    std::set<std::string> names;
    for (const std::string &line : text_lines(text)) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] != '#')
            continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line.compare(i, 7, "include") != 0)
            continue;
        i = line.find_first_not_of(" \t", i + 7);
        if (i == std::string::npos || line.compare(i, 6, "\"core/") != 0)
            continue;
        size_t end = line.find(".h\"", i + 6);
        if (end != std::string::npos)
            names.insert(line.substr(i + 6, end - i - 6));
    }
    return names;
}

// The head comment's "// [SECTION] Name" index, in order.
std::vector<std::string> section_index(const std::string &text)
{
    std::vector<std::string> names;
    for (const std::string &line : head_comment(text))
        if (auto name = after(line, "// [SECTION] "))
            names.push_back(*name);
    return names;
}

// The section markers after the head comment, in order: "// [SECTION] Name"
// (between rules of = or alone) or "// -- [SECTION] Name -----".
std::vector<std::string> section_markers(const std::string &text)
{
    std::vector<std::string> lines = text_lines(text);
    std::vector<std::string> names;
    for (size_t i = head_comment(text).size(); i < lines.size(); i++) {
        std::optional<std::string> name = after(lines[i], "// -- [SECTION] ");
        if (!name)
            name = after(lines[i], "// [SECTION] ");
        if (!name)
            continue;
        // Drop the rule of dashes that pads the marker to the line's width.
        std::string n = rtrim(*name);
        size_t dashes = n.find_last_not_of('-');
        if (dashes != std::string::npos && dashes + 1 < n.size() && n[dashes] == ' ')
            n = rtrim(n.substr(0, dashes));
        names.push_back(n);
    }
    return names;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

struct module_files {
    std::vector<std::string> files;     // "core/x.h", "core/x.cpp", head comment's first
};

// Every module under core/, by name.
std::map<std::string, module_files> core_modules()
{
    std::map<std::string, std::set<std::string>> exts;
    for (const fs::directory_entry &e : fs::directory_iterator(fs::path(VORN_SOURCE_DIR) / "core")) {
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".h" || ext == ".cpp"))
            exts[e.path().stem().string()].insert(ext);
    }

    std::map<std::string, module_files> modules;
    for (const auto &[name, found] : exts) {
        module_files &m = modules[name];
        if (found.count(".h"))
            m.files.push_back("core/" + name + ".h");
        if (found.count(".cpp"))
            m.files.push_back("core/" + name + ".cpp");
    }
    return modules;
}

std::string source_text(const std::string &file)
{
    return file_text(fs::path(VORN_SOURCE_DIR) / file);
}

} // namespace

// The parsers on small texts, so a wrong pattern cannot pass the tree by
// finding nothing.
TEST(head_comments, parsers_read_the_forms_in_use)
{
    const std::string text =
        "// core/x: a module.\n"
        "//\n"
        "// [SECTION] One\n"
        "// [SECTION] Two\n"
        "//\n"
        "// Depends on Dear ImGui, core/a (why, core/b.h), core/c-d,\n"
        "// core/e_f.\n"
        "//\n"
        "// Drawn by core/g, which is no dependency.\n"
        "#pragma once\n"
        "#include \"core/a.h\"\n"
        "  #  include \"core/b.h\"\n"
        "#include <core/h.h>\n"
        "// #include \"core/i.h\"\n"
        "// -- [SECTION] One ----------\n"
        "// ====================\n"
        "// [SECTION] Two, with (brackets)\n"
        "// ====================\n"
        "// -- helpers --\n"
        "// Depends on core/j: not the head comment\n";

    EXPECT_EQ(depends_on(text), (std::set<std::string>{ "a", "b", "c-d", "e_f" }));
    EXPECT_EQ(core_includes(text), (std::set<std::string>{ "a", "b" }));
    EXPECT_EQ(section_index(text), (std::vector<std::string>{ "One", "Two" }));
    EXPECT_EQ(section_markers(text), (std::vector<std::string>{ "One", "Two, with (brackets)" }));

    EXPECT_EQ(depends_on("// core/y: z.\n//\n// Depends on the C library only.\n"),
              std::set<std::string>{});
    EXPECT_EQ(depends_on("// core/y: z.\n#pragma once\n// Depends on core/a.\n"), std::nullopt);
}

TEST(head_comments, depends_on_names_every_core_include)
{
    std::map<std::string, module_files> modules = core_modules();
    ASSERT_TRUE(modules.count("vorn") && modules.count("linmath"))
        << "no core modules under " << VORN_SOURCE_DIR "/core";

    for (const auto &[name, m] : modules) {
        const std::string &head = m.files.front();
        std::map<std::string, std::string> included;    // module -> first file including it
        for (const std::string &file : m.files)
            for (const std::string &inc : core_includes(source_text(file)))
                if (inc != name)
                    included.emplace(inc, file);

        std::optional<std::set<std::string>> listed = depends_on(source_text(head));
        if (!listed) {
            std::vector<std::string> all;
            for (const auto &[inc, file] : included)
                all.push_back("core/" + inc);
            ADD_FAILURE() << head << ": the head comment has no \"Depends on\" line; the module includes "
                          << (all.empty() ? "no core module" : joined(all));
            continue;
        }
        for (const auto &[inc, file] : included)
            if (!listed->count(inc))
                ADD_FAILURE() << head << ": \"Depends on\" leaves out core/" << inc
                              << " (included by " << file << ")";
        for (const std::string &dep : *listed)
            if (!included.count(dep))
                ADD_FAILURE() << head << ": \"Depends on\" names core/" << dep << ", which "
                              << (m.files.size() == 1 ? m.files[0] + " does not include"
                                                      : "neither " + m.files[0] + " nor " + m.files[1] + " includes");

        // One list per module, where a reader of its interface finds it.
        for (const std::string &file : m.files)
            if (file != head && depends_on(source_text(file)))
                ADD_FAILURE() << file << ": a second \"Depends on\" line; the module's list is kept in "
                              << head << " only";
    }
}

TEST(head_comments, section_index_matches_the_markers)
{
    for (const auto &[name, m] : core_modules()) {
        for (const std::string &file : m.files) {
            std::string text = source_text(file);
            std::vector<std::string> index = section_index(text);
            std::vector<std::string> markers = section_markers(text);
            if (index == markers)
                continue;
            for (const std::string &s : markers)
                if (std::find(index.begin(), index.end(), s) == index.end())
                    ADD_FAILURE() << file << ": the [SECTION] index leaves out \"" << s << "\"";
            for (const std::string &s : index)
                if (std::find(markers.begin(), markers.end(), s) == markers.end())
                    ADD_FAILURE() << file << ": the [SECTION] index lists \"" << s
                                  << "\", which has no \"// -- [SECTION] " << s << "\" marker";
            if (std::is_permutation(index.begin(), index.end(), markers.begin(), markers.end()))
                ADD_FAILURE() << file << ": the [SECTION] index is out of order; the file has "
                              << joined(markers);
        }
    }
}
