/*
 * Builds the Prometheus text format in one growing string. family() writes a family's HELP and
 * TYPE lines, and each sample() appends one sample line through line(). Labels come either as
 * pairs, quoted by labelText() and escaped(), or as text made by labelText() earlier. Doubles go
 * through number() and integers through to_string.
 */
#include "common/MetricsText.h"

#include <charconv>
#include <cmath>

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help)
{
    m_text.append("# HELP ").append(name).append(" ");
    // The help text is escaped as a label value is, but keeps its double quotes.
    for (const char c : help) {
        if (c == '\\')
            m_text.append("\\\\");
        else if (c == '\n')
            m_text.append("\\n");
        else
            m_text.push_back(c);
    }
    m_text.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

std::string MetricsText::escaped(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            out.append("\\\\");
        else if (c == '"')
            out.append("\\\"");
        else if (c == '\n')
            out.append("\\n");
        else
            out.push_back(c);
    }
    return out;
}

std::string MetricsText::labelText(Labels labels)
{
    std::string text;
    // For example, {{"route","device"},{"code","200"}} gives route="device",code="200". No pairs
    // give empty text.
    for (const auto& [name, value] : labels) {
        if (!text.empty())
            text.push_back(',');
        text.append(name).append("=\"").append(escaped(value)).append("\"");
    }
    return text;
}

void MetricsText::line(std::string_view name, std::string_view labels, std::string_view value)
{
    m_text.append(name);
    // Empty label text writes the bare name, as in "up 1", because the format allows no empty
    // braces.
    if (!labels.empty())
        m_text.append("{").append(labels).append("}");
    m_text.append(" ").append(value).append("\n");
}

std::string MetricsText::number(double value)
{
    // These are the format's own spellings, which to_chars would not give.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    // The shortest text that reads back as the value; general: 0.0005, not 5e-04.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
    // Should to_chars fail, the sample still carries a value the format accepts.
    return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

void MetricsText::sample(std::string_view name, Labels labels, double value)
{
    line(name, labelText(labels), number(value));
}

// Integers keep all their digits. A count above 2^53 would lose its last ones as a double.
void MetricsText::sample(std::string_view name, Labels labels, uint64_t value)
{
    line(name, labelText(labels), std::to_string(value));
}

void MetricsText::sample(std::string_view name, std::string_view labels, double value)
{
    line(name, labels, number(value));
}

void MetricsText::sample(std::string_view name, std::string_view labels, uint64_t value)
{
    line(name, labels, std::to_string(value));
}
