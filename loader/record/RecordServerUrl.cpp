// Passwords in connection URLs: found, and taken out of whatever is printed. libpq takes two
// forms, a URL ("postgresql://user:secret@host/db?password=secret") and a keyword list
// ("host=h password=secret").
#include <cctype>

#include "RecordServer.h"

namespace {

bool isUrl(const std::string& url) { return url.starts_with("postgresql://") || url.starts_with("postgres://"); }

struct UrlParts {
    std::string scheme;  // "postgresql://"
    std::string user;    // before ':' or '@'
    bool hasUserInfo = false;
    bool hasPassword = false;
    std::string rest;                 // host, port and path
    std::vector<std::string> params;  // key=value, in order
};

UrlParts split(const std::string& url) {
    UrlParts p;
    const std::size_t start = url.find("://") + 3;
    p.scheme = url.substr(0, start);
    const std::size_t query = url.find('?', start);
    const std::string main = url.substr(start, query == std::string::npos ? std::string::npos : query - start);
    const std::size_t slash = main.find('/');
    const std::string authority = main.substr(0, slash);
    // The user information ends at the last '@' of the authority; a password may hold '@'.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        p.hasUserInfo = true;
        const std::string info = authority.substr(0, at);
        const std::size_t colon = info.find(':');
        p.user = info.substr(0, colon);
        p.hasPassword = colon != std::string::npos;
        p.rest = main.substr(at + 1);
    } else {
        p.rest = main;
    }
    if (query != std::string::npos) {
        const std::string q = url.substr(query + 1);
        for (std::size_t from = 0; from <= q.size();) {
            const std::size_t amp = q.find('&', from);
            const std::string param = q.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
            if (!param.empty()) p.params.push_back(param);
            if (amp == std::string::npos) break;
            from = amp + 1;
        }
    }
    return p;
}

// %XX escapes decoded, as libpq decodes a URL's parameters (so "pass%77ord" is "password").
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isPasswordKey(const std::string& key) { return key == "password" || key == "sslpassword"; }

bool isPasswordParam(const std::string& param) {
    return isPasswordKey(percentDecoded(param.substr(0, param.find('='))));
}

// The keyword list as (key, raw text of the pair) in order; a value may be quoted with '...'.
std::vector<std::pair<std::string, std::string>> keywords(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= n) break;
        const std::size_t begin = i;
        while (i < n && text[i] != '=' && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::string key = text.substr(begin, i - begin);
        while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i < n && text[i] == '=') {
            ++i;
            while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (i < n && text[i] == '\'') {
                for (++i; i < n && text[i] != '\''; ++i)
                    if (text[i] == '\\' && i + 1 < n) ++i;
                if (i < n) ++i;
            } else {
                while (i < n && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            }
        }
        out.emplace_back(std::move(key), text.substr(begin, i - begin));
    }
    return out;
}

}  // namespace

bool urlHasPassword(const std::string& url) {
    // libpq's own reading first: whatever it would take as a password is one.
    if (readServerUrl(url).password) return true;
    if (isUrl(url)) {
        const UrlParts p = split(url);
        if (p.hasPassword) return true;
        for (const std::string& param : p.params)
            if (isPasswordParam(param)) return true;
        return false;
    }
    for (const auto& [key, pair] : keywords(url))
        if (isPasswordKey(key)) return true;
    return false;
}

std::string urlWithoutPassword(const std::string& url) {
    if (isUrl(url)) {
        const UrlParts p = split(url);
        std::string out = p.scheme;
        if (p.hasUserInfo) out += p.user + "@";
        out += p.rest;
        std::string query;
        for (const std::string& param : p.params)
            if (!isPasswordParam(param)) query += (query.empty() ? "?" : "&") + param;
        return out + query;
    }
    std::string out;
    for (const auto& [key, pair] : keywords(url))
        if (!isPasswordKey(key)) out += (out.empty() ? "" : " ") + pair;
    return out;
}

std::string unverifiedServerWarning(const std::string& url) {
    if (!readServerUrl(url).unverifiedTcp) return {};
    return "the records server " + urlWithoutPassword(url) +
           " is reached over TCP without sslmode=verify-full (or verify-ca): the connection may be unencrypted "
           "and nobody checks that it is the right server; add sslmode=verify-full&sslrootcert=CA-FILE "
           "(docs/records.md)";
}

std::string passwordInUrlText() {
    return "the records server URL holds a password, which every user of this machine could read from the "
           "process list and which shell histories and logs keep: give the URL without it, and put the "
           "password in a password file named by PGPASSFILE (~/.pgpass when it is not set; a line "
           "host:port:database:user:password, mode 0600) or in the environment variable PGPASSWORD";
}
