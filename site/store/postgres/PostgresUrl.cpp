/*
 * Splits a postgres URL into scheme, user information, hosts, path and query parameters. From
 * those parts it builds a form for showing, without the user information or any password
 * parameter, and a list of password texts, both as written and percent-decoded. The constructor
 * computes both once from the kept URL, so scrub only searches for stored strings.
 */
#include "store/postgres/PostgresUrl.h"

#include <algorithm>
#include <charconv>

namespace {

// A '%' becomes one byte only when two hex digits follow it and both parse; a stray "%" or "%zz"
// is copied unchanged.
std::string percentDecoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += char(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The parts of a URL: scheme and "://", the authority (user information, hosts), the path and
// the query without its "?".
struct UrlParts
{
    std::string scheme;
    std::string userInfo;
    std::string hosts;
    std::string path;
    std::vector<std::string> query;
};

UrlParts splitUrl(const std::string& url)
{
    UrlParts parts;
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return parts;
    parts.scheme = url.substr(0, schemeEnd + 3);
    // The authority ends at the first '/' or '?' after "://", or at the end of the URL.
    const size_t authorityEnd = std::min(url.find_first_of("/?", schemeEnd + 3), url.size());
    std::string authority = url.substr(schemeEnd + 3, authorityEnd - schemeEnd - 3);
    // The last '@' is taken, so an '@' inside the password stays in the user information:
    // "u:p@ss@host" gives "u:p@ss" and "host".
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        parts.userInfo = authority.substr(0, at);
        authority.erase(0, at + 1);
    }
    parts.hosts = authority;
    const size_t queryStart = std::min(url.find('?', authorityEnd), url.size());
    parts.path = url.substr(authorityEnd, queryStart - authorityEnd);
    std::string query = queryStart < url.size() ? url.substr(queryStart + 1) : "";
    // An empty query gives no parameters; "a&&b" gives "a", "" and "b", and a trailing '&' adds a
    // final empty one.
    for (size_t start = 0; start <= query.size() && !query.empty();) {
        const size_t end = std::min(query.find('&', start), query.size());
        parts.query.push_back(query.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool isPasswordParameter(const std::string& parameter)
{
    // The name is compared after decoding, so a name written with percent escapes still counts as
    // the password parameter.
    return percentDecoded(parameter.substr(0, parameter.find('='))) == "password";
}

// The password as written in the URL and as libpq decodes it.
std::vector<std::string> secretsOf(const std::string& url)
{
    std::vector<std::string> secrets;
    auto add = [&secrets](const std::string& raw) {
        if (!raw.empty()) {
            secrets.push_back(raw);
            if (const std::string decoded = percentDecoded(raw); decoded != raw && !decoded.empty())
                secrets.push_back(decoded);
        }
    };
    const UrlParts parts = splitUrl(url);
    if (const size_t colon = parts.userInfo.find(':'); colon != std::string::npos)
        add(parts.userInfo.substr(colon + 1));
    for (const std::string& parameter : parts.query)
        if (isPasswordParameter(parameter))
            add(parameter.substr(std::min(parameter.find('='), parameter.size() - 1) + 1));
    return secrets;
}

} // namespace

bool PostgresUrl::matches(const std::string& url)
{
    return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::string PostgresUrl::redact(const std::string& url)
{
    const UrlParts parts = splitUrl(url);
    // Without "://" nothing of the URL is shown.
    if (parts.scheme.empty())
        return "(database URL)";
    // The user information is left out whole, so the user name goes with the password.
    std::string shown = parts.scheme + parts.hosts + parts.path;
    char separator = '?';
    for (const std::string& parameter : parts.query) {
        if (!isPasswordParameter(parameter)) {
            shown += separator + parameter;
            separator = '&';
        }
    }
    return shown;
}

PostgresUrl::PostgresUrl(std::string url) : m_url(std::move(url)), m_shown(redact(m_url)), m_secrets(secretsOf(m_url))
{
}

std::string PostgresUrl::scrub(std::string text) const
{
    for (const std::string& secret : m_secrets)
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    return text;
}
