// The manifest: one device a line, so that a station's set-up is a file that
// is kept with the line's other records.

#include <string>
#include <string_view>
#include <vector>

#include "station.h"

namespace station {

namespace {

// Fields are split on spaces, tabs and CR, so CRLF files read like LF ones. A '#' only ends the
// line at the start of a field: "COM3 a b c -f # bench" gives 5 fields, while "fw#2" stays one
// field.
std::vector<std::string> fields_of(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i == line.size() || line[i] == '#') break;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        fields.emplace_back(line.substr(start, i - start));
    }
    return fields;
}

// A leading '/' or '\\', or ':' as the second character as in "C:\\fw.s19", counts as absolute and
// keeps the name from being joined to the manifest's folder.
bool absolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

}  // namespace

// Accepts "-f", "-F", "-s" and "-S", and also longer text such as "-fw.s19". parse_manifest
// therefore checks the size as well where only a bare switch may count.
bool valid_switch(const std::string& speed_switch) {
    return speed_switch.size() >= 2 && speed_switch[0] == '-' &&
           std::string_view("fFsS").find(speed_switch[1]) != std::string_view::npos;
}

bool parse_manifest(std::string_view text, const std::string& folder, std::vector<job>& jobs, std::string& error) {
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without '\n' is read to the end of the text. number counts every line, blank
        // and comment lines included, so an error names the line an editor shows.
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        ++number;
        const std::vector<std::string> fields = fields_of(text.substr(start, end - start));
        start = end + 1;
        if (fields.empty()) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        // A switch where a file goes: a file was left out, whatever follows.
        // Only the bare switches count: "-fw.s19" may well be a file's name.
        for (std::size_t i = 1; i <= 3 && i < fields.size(); ++i) {
            // Checked before the field count, so "COM3 -f" reports FILE1 as missing rather than
            // "found 2 fields".
            if (fields[i] == "-" || (fields[i].size() == 2 && valid_switch(fields[i]))) {
                error = where + "FILE" + std::to_string(i) + " is missing: the switch " + fields[i] +
                        " stands where it goes (PORT FILE1 FILE2 FILE3 SWITCH [LABEL])";
                return false;
            }
        }
        // Five fields, or six with a label.
        if (fields.size() < 5 || fields.size() > 6) {
            error = where + "expected PORT FILE1 FILE2 FILE3 SWITCH [LABEL], found " + std::to_string(fields.size()) +
                    " field" + (fields.size() == 1 ? "" : "s");
            return false;
        }
        if (fields[4] != "-" && !valid_switch(fields[4])) {
            error = where + "bad switch " + fields[4] + " (-f, -s, or - for none)";
            return false;
        }
        job entry;
        entry.port = fields[0];
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string& name = fields[i + 1];
            entry.files[i] = name;
            // Relative names are joined to the manifest's folder: with the manifest at
            // "lines/a.man", "fw.s19" becomes "lines/fw.s19".
            if (!folder.empty() && !absolute(name)) entry.files[i].insert(0, folder + '/');
        }
        // "-" in the manifest means no switch and is stored as an empty one.
        entry.speed_switch = fields[4] == "-" ? "" : fields[4];
        if (fields.size() == 6) entry.label = fields[5];
        entry.manifest_line = number;
        jobs.push_back(entry);
    }
    return true;
}

}  // namespace station
