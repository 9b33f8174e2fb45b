#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// The Prometheus text exposition format (version 0.0.4), written family by family: each part of
// the site writes its own figures into one of these, and /metrics sends the text.
class MetricsText
{
public:
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    // The # HELP and # TYPE lines of a family (type: counter, gauge, histogram); its samples
    // follow before the next family starts.
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, Labels labels, double value);
    void sample(std::string_view name, Labels labels, uint64_t value);
    // The labels as labelText() makes them.
    void sample(std::string_view name, std::string_view labels, double value);
    void sample(std::string_view name, std::string_view labels, uint64_t value);

    const std::string& text() const { return m_text; }

    // A label value as the format quotes it: backslash, double quote and line feed escaped.
    static std::string escaped(std::string_view value);
    // Labels as text ("route=\"device\",code=\"200\""), for a set written many times.
    static std::string labelText(Labels labels);
    // The text of a sample's value: an integer's digits, the shortest form of a double.
    static std::string number(double value);

private:
    void line(std::string_view name, std::string_view labels, std::string_view value);

    std::string m_text;
};
