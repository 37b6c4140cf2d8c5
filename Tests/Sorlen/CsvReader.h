// A strict RFC 4180 reader for the trace viewer's CSV files, shared by the export tests and the export fuzz target.
#pragma once

#include <string>
#include <vector>

// An RFC 4180 reader: fields split at ";", rows at CRLF, quoted fields with doubled quotes. Every field of this
// format ends with ";", so each row ends with one empty field, which is dropped.
inline std::vector<std::vector<std::string>> Parse_Csv(const std::string& text, bool* wellFormed)
{
    *wellFormed = true;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    size_t i = 0;
    while (i < text.size())
    {
        if (text[i] == '"')
        {
            ++i;
            while (true)
            {
                if (i >= text.size())
                {
                    *wellFormed = false;
                    return rows;
                }
                if (text[i] == '"')
                {
                    if (i + 1 < text.size() && text[i + 1] == '"')
                    {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            continue;
        }
        if (text[i] == ';')
        {
            row.push_back(field);
            field.clear();
            ++i;
        }
        else if (text.compare(i, 2, "\r\n") == 0)
        {
            *wellFormed = *wellFormed && field.empty();
            rows.push_back(row);
            row.clear();
            i += 2;
        }
        else
        {
            field += text[i++];
        }
    }
    *wellFormed = *wellFormed && row.empty() && field.empty();
    return rows;
}
