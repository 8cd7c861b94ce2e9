#include "ConfigReader.h"

#include <sstream>

namespace host {

namespace {

// Finding lines costs a read of the file per line; past this many lines the
// problems are told without them.
constexpr size_t kMaxLinesForLineNumbers = 5000;

// CLI11's marks for a section's start and end, which are no settings.
bool IsSectionMark(const CLI::ConfigItem& item) {
    return item.name == "++" || item.name == "--";
}

std::string JoinLines(const std::vector<std::string>& lines, size_t nCount) {
    std::string strText;
    for (size_t i = 0; i < nCount; ++i) {
        strText += lines[i];
        strText += '\n';
    }
    return strText;
}

}  // namespace

std::vector<CLI::ConfigItem> CConfigReader::ReadText(const std::string& strText) const {
    std::istringstream input(strText);
    return CLI::ConfigTOML::from_config(input);
}

const CLI::Option* CConfigReader::FindOption(const CLI::ConfigItem& item) const {
    if (!item.parents.empty()) {
        return nullptr;
    }
    // As CLI11 looks a setting up when it takes it.
    const CLI::Option* pOption = m_app.get_option_no_throw("--" + item.name);
    if (pOption == nullptr && item.name.size() == 1) {
        pOption = m_app.get_option_no_throw("-" + item.name);
    }
    if (pOption == nullptr) {
        pOption = m_app.get_option_no_throw(item.name);
    }
    return pOption;
}

std::vector<int> CConfigReader::ItemLines(const std::vector<std::string>& lines,
                                          const std::vector<CLI::ConfigItem>& configItems) const {
    std::vector<int> itemLines(configItems.size(), 0);
    if (lines.size() > kMaxLinesForLineNumbers) {
        return itemLines;
    }
    size_t nKnown = 0;
    for (size_t nHead = 1; nHead <= lines.size() && nKnown < configItems.size(); ++nHead) {
        std::vector<CLI::ConfigItem> head = ReadText(JoinLines(lines, nHead));
        // A head that ends inside a section gets the section's closing marks.
        while (!head.empty() && head.back().name == "--") {
            head.pop_back();
        }
        for (; nKnown < head.size() && nKnown < configItems.size(); ++nKnown) {
            itemLines[nKnown] = static_cast<int>(nHead);
        }
    }
    for (; nKnown < configItems.size(); ++nKnown) {
        itemLines[nKnown] = static_cast<int>(lines.size());
    }
    return itemLines;
}

std::vector<CLI::ConfigItem> CConfigReader::from_config(std::istream& input) const {
    m_problems.clear();
    m_taken.clear();
    std::vector<std::string> lines;
    for (std::string strLine; std::getline(input, strLine);) {
        lines.push_back(strLine);
    }
    std::vector<CLI::ConfigItem> configItems = ReadText(JoinLines(lines, lines.size()));
    const std::vector<int> itemLines = ItemLines(lines, configItems);

    std::map<std::string, int> seen;
    for (size_t i = 0; i < configItems.size(); ++i) {
        const CLI::ConfigItem& item = configItems[i];
        const int nLine = itemLines[i];
        if (IsSectionMark(item)) {
            if (item.name == "++") {
                m_problems.push_back(
                    {nLine, "unknown section [" + CLI::detail::join(item.parents, ".") + "]"});
            }
            continue;
        }
        if (!item.parents.empty()) {
            continue;  // told once, at its section
        }
        const CLI::Option* pOption = FindOption(item);
        if (pOption == nullptr) {
            m_problems.push_back({nLine, "unknown setting '" + item.name + "'"});
            continue;
        }
        if (!pOption->get_configurable()) {
            m_problems.push_back(
                {nLine, "'" + item.name + "' is a command-line flag, not a setting"});
            continue;
        }
        // CLI11 would take the first and drop the others without a word.
        const std::string strName = pOption->get_single_name();
        if (const auto it = seen.find(strName); it != seen.end()) {
            m_problems.push_back({nLine, "'" + item.name + "' is set again (first on line " +
                                             std::to_string(it->second) + ")"});
            continue;
        }
        seen.emplace(strName, nLine);
        // The command line has been parsed: what it gave wins over the file.
        if (pOption->empty()) {
            m_taken.emplace(strName, nLine);
        }
    }
    if (!m_problems.empty()) {
        throw CLI::ConfigError(m_problems.front().strText);
    }
    return configItems;
}

}  // namespace host
