// Reads isapi-host's configuration file with CLI11's own TOML/INI reader, and
// adds what that reader lacks: the line of each setting, and refusing unknown,
// repeated or misplaced settings before any of them is taken.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <string>
#include <vector>

namespace host {

struct SConfigProblem {
    int nLine = 0;  // 0: the file as a whole
    std::string strText;
};

class CConfigReader : public CLI::ConfigTOML {
public:
    explicit CConfigReader(const CLI::App& app) : m_app(app) {}

    // CLI11 calls this once the command line is parsed. Throws CLI::ConfigError
    // when the file has settings the program does not take; Problems() then
    // says which, by line.
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;

    const std::vector<SConfigProblem>& Problems() const { return m_problems; }
    // Settings the file gave and the command line did not, with their lines.
    const std::map<std::string, int>& TakenSettings() const { return m_taken; }

private:
    // The first line of each item, found by reading ever longer heads of the
    // file with the same reader: exact for arrays over several lines and sections.
    std::vector<int> ItemLines(const std::vector<std::string>& lines,
                               const std::vector<CLI::ConfigItem>& configItems) const;
    std::vector<CLI::ConfigItem> ReadText(const std::string& strText) const;
    const CLI::Option* FindOption(const CLI::ConfigItem& item) const;

    const CLI::App& m_app;
    mutable std::vector<SConfigProblem> m_problems;
    mutable std::map<std::string, int> m_taken;
};

}  // namespace host
