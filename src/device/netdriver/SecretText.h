#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

// A text that must leave no copy behind in memory once it is no longer needed (the staff
// member's password while on duty). Its bytes are wiped with explicit_bzero on clear() and
// destruction; it is never copied implicitly.
class SecretText
{
public:
    SecretText() = default;
    ~SecretText() { clear(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    void assign(const char* text) { assign(std::string_view(text)); }
    void assign(std::string_view text)
    {
        clear();
        const std::size_t size = text.size();
        m_data = static_cast<char*>(std::malloc(size + 1));
        if (!m_data)
            throw std::bad_alloc();
        std::memcpy(m_data, text.data(), size);
        m_data[size] = '\0';
        m_size = size;
    }

    void clear()
    {
        if (m_data) {
            explicit_bzero(m_data, m_size + 1);
            std::free(m_data);
        }
        m_data = nullptr;
        m_size = 0;
    }

    bool empty() const { return m_data == nullptr; }
    std::string_view view() const { return m_data ? std::string_view(m_data, m_size) : std::string_view(); }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
};
