#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// Texts the pages are told to say, each under an id that cannot be guessed, rendered to WAV by
// espeak-ng when a page without a Chinese voice of its own asks for one. Only the newest few
// are kept: a page asks within seconds or not at all.
class SpeechCache
{
public:
    static constexpr size_t kEntries = 64;
    static constexpr size_t kIdLength = 32;

    explicit SpeechCache(std::string program = "espeak-ng") : m_program(std::move(program)) {}

    // The id of the text, a new one or that of the same text still kept.
    std::string add(const std::string& text);
    // A text under the id another instance gave it, so that a page's fetch of the audio may
    // reach either. An id of another form is not kept.
    void keep(const std::string& id, const std::string& text);
    // The WAV of the id; nothing when the id is unknown or the text cannot be rendered.
    std::optional<std::string> audio(const std::string& id);

    // espeak-ng with the text on its standard input (never on its command line), bounded in
    // time and size.
    static std::optional<std::string> render(const std::string& program, const std::string& text);

private:
    struct Entry
    {
        std::string id;
        std::string text;
        std::optional<std::string> wav;
    };
    std::string m_program;
    std::mutex m_mutex;
    std::deque<Entry> m_entries;
};
