// What the README and the manual page tell a user, held to the tool and to
// the rules the project's scripts rely on: the command line spelled as the
// tool's usage line spells it, the Quick start as two commands (CI runs
// them as written), the manual page's sections in the conventional order.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

const std::string readme_path = RGBX2BMP_SOURCE_DIR "/README.md";
const std::string manual_path = RGBX2BMP_MANUAL;

// The lines of the README's section headed exactly `heading`, up to the next
// heading of the same level; empty when there is none.
std::vector<std::string> readme_section(const std::vector<std::string> &readme, const std::string &heading)
{
    const auto start = std::find(readme.begin(), readme.end(), heading);
    if (start == readme.end()) {
        return {};
    }
    const std::string level = heading.substr(0, heading.find(' ') + 1);
    auto end = std::find_if(start + 1, readme.end(), [&](const std::string &line) {
        return line.compare(0, level.size(), level) == 0;
    });
    return {start + 1, end};
}

// The fenced code blocks of `lines`: each block's opening line (``` and its
// language) and its content.
std::vector<std::pair<std::string, std::vector<std::string>>> code_blocks(const std::vector<std::string> &lines)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> blocks;
    bool inside = false;
    for (const auto &line : lines) {
        if (line.compare(0, 3, "```") == 0) {
            if (!inside) {
                blocks.push_back({line, {}});
            }
            inside = !inside;
        } else if (inside) {
            blocks.back().second.push_back(line);
        }
    }
    return blocks;
}

// The manual page's section names (.SH), in order.
std::vector<std::string> manual_sections(const std::vector<std::string> &manual)
{
    std::vector<std::string> sections;
    for (const auto &line : manual) {
        if (line.compare(0, 4, ".SH ") == 0) {
            std::string name = line.substr(4);
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            sections.push_back(name);
        }
    }
    return sections;
}

// The words of the manual page's SYNOPSIS, its font macros taken away.
std::string manual_synopsis(const std::vector<std::string> &manual)
{
    std::string words;
    bool inside = false;
    for (const auto &line : manual) {
        if (line.compare(0, 4, ".SH ") == 0) {
            inside = line == ".SH SYNOPSIS";
            continue;
        }
        if (inside) {
            const std::string text = line[0] == '.' ? line.substr(line.find(' ') + 1) : line;
            words += (words.empty() ? "" : " ") + text;
        }
    }
    return words;
}

} // namespace

TEST(Docs, TheCommandLineIsSpelledAsTheUsageLineSpellsIt)
{
    const run_result r = run_tool({});
    ASSERT_EQ(r.out.compare(0, 6, "Usage:"), 0) << r.out;
    ASSERT_FALSE(r.out.empty());
    const std::string usage = r.out.substr(0, r.out.size() - 1);
    const std::string synopsis = usage.substr(6);  // "rgbx2bmp" and the arguments

    const auto readme = lines_of(readme_path);
    ASSERT_FALSE(readme.empty()) << readme_path;
    const auto usage_blocks = code_blocks(readme_section(readme, "## Usage"));
    ASSERT_FALSE(usage_blocks.empty()) << "no code block under ## Usage";
    EXPECT_EQ(usage_blocks.front().second, std::vector<std::string>{synopsis});
    // Wherever the README shows the arguments or the usage line, it shows them so.
    const std::string arguments = synopsis.substr(0, synopsis.rfind(' ') + 1);
    for (std::size_t n = 0; n < readme.size(); ++n) {
        const auto at = readme[n].find(arguments);
        if (at != std::string::npos) {
            EXPECT_EQ(readme[n].compare(at, synopsis.size(), synopsis), 0)
                << "README.md:" << n + 1 << ": " << readme[n];
        }
    }

    const auto manual = lines_of(manual_path);
    ASSERT_FALSE(manual.empty()) << manual_path;
    EXPECT_EQ(manual_synopsis(manual), synopsis);
    EXPECT_NE(std::find(manual.begin(), manual.end(), ".B " + usage), manual.end())
        << "the manual page does not show the usage line " << usage;
}

TEST(Docs, TheQuickStartIsTwoShellCommandsThatInstallTheToolThenPassTheTests)
{
    const auto readme = lines_of(readme_path);
    ASSERT_EQ(std::count(readme.begin(), readme.end(), "## Quick start"), 1);
    const auto blocks = code_blocks(readme_section(readme, "## Quick start"));
    ASSERT_EQ(blocks.size(), 2u) << "the Quick start has two code blocks, no more";
    for (const auto &[opening, block] : blocks) {
        EXPECT_EQ(opening, "```sh");
        ASSERT_FALSE(block.empty());
        // One command: it continues over lines only with a trailing backslash.
        for (std::size_t n = 0; n + 1 < block.size(); ++n) {
            EXPECT_TRUE(block[n].size() >= 2 && block[n].compare(block[n].size() - 2, 2, " \\") == 0)
                << "not continued: " << block[n];
        }
        EXPECT_NE(block.back().back(), '\\') << block.back();
    }
    auto has = [](const std::vector<std::string> &block, const std::string &text) {
        return std::any_of(block.begin(), block.end(),
                           [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    // The first puts the tool on PATH for the examples below it; the second
    // is the project's test command.
    EXPECT_TRUE(has(blocks[0].second, "cmake --install build/release"));
    EXPECT_TRUE(has(blocks[1].second, "cmake --workflow --preset dev"));
}

TEST(Docs, TheManualPageHasTheConventionalSectionsInTheirOrder)
{
    // man-pages(7), for a command.
    const std::vector<std::string> order = {
        "NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
        "STANDARDS", "NOTES", "CAVEATS", "BUGS", "EXAMPLES", "AUTHORS", "REPORTING BUGS",
        "COPYRIGHT", "SEE ALSO"};
    const std::vector<std::string> required = {
        "NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "BUGS", "EXAMPLES",
        "REPORTING BUGS", "COPYRIGHT", "SEE ALSO"};
    const auto manual = lines_of(manual_path);
    ASSERT_FALSE(manual.empty()) << manual_path;
    const auto sections = manual_sections(manual);
    std::ptrdiff_t last = -1;
    for (const auto &section : sections) {
        const auto at = std::find(order.begin(), order.end(), section);
        ASSERT_NE(at, order.end()) << "not a conventional section: " << section;
        EXPECT_GT(at - order.begin(), last) << section << " is out of order";
        last = at - order.begin();
    }
    for (const auto &section : required) {
        EXPECT_NE(std::find(sections.begin(), sections.end(), section), sections.end()) << "no " << section;
    }

    // SEE ALSO: by section, then by name.
    std::vector<std::pair<std::string, std::string>> see_also;  // (section, name)
    bool inside = false;
    for (const auto &line : manual) {
        if (line.compare(0, 4, ".SH ") == 0) {
            inside = line == ".SH SEE ALSO";
        } else if (inside && line.compare(0, 4, ".BR ") == 0) {
            const auto open = line.find(" (", 4);
            ASSERT_NE(open, std::string::npos) << line;
            see_also.push_back({line.substr(open + 2, line.find(')', open) - open - 2), line.substr(4, open - 4)});
        }
    }
    ASSERT_FALSE(see_also.empty());
    EXPECT_TRUE(std::is_sorted(see_also.begin(), see_also.end()));
}

TEST(Docs, TheManualPageFormatsWithoutWarnings)
{
    SKIP_UNLESS_INSTALLED("man", "man-db");
    const auto r = run_command("man --warnings -l '" + manual_path + "' 2>&1 > /dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "");
}
