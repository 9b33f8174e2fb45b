#pragma once

#include <string>
#include <vector>

// A postgresql:// URL as the site is given it. Its password (in the user information or as a
// parameter) is a secret: the URL is shown without it, and every text that a connection makes
// is scrubbed of it before anybody sees it.
class PostgresUrl
{
public:
    static bool matches(const std::string& url);
    // The URL as it may be shown: without user name, password or a password parameter.
    static std::string redact(const std::string& url);

    explicit PostgresUrl(std::string url);

    // For libpq alone.
    const std::string& text() const { return m_url; }
    const std::string& shown() const { return m_shown; }
    // The text with the password, as written and as decoded, replaced by ***.
    std::string scrub(std::string text) const;

private:
    std::string m_url;
    std::string m_shown;
    std::vector<std::string> m_secrets;
};
