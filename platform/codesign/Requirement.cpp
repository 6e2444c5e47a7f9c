/*
 * Compiles requirement text into a list of clauses and tests a signature against them. compile()
 * first splits the whole text into tokens, then walks them once with a single index, adding one
 * clause per pass and failing at the first token that does not fit. evaluate() goes through the
 * clauses in order and stops at the first that fails, while text() writes them back in a form
 * compile() accepts. Requirements built directly by anchorIdentifierTeam() skip the parser but
 * hold the same kind of clauses.
 */
#include "platform/codesign/Requirement.h"

#include <optional>

namespace qv::codesign {

namespace {

// The kind keeps a quoted "and" apart from the operator: the first is a string, the second a word,
// and only words are matched as keywords.
struct Token {
    enum class Kind { word, string, symbol, end };
    Kind kind;
    std::string text;
};

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Splits the text into words, quoted strings and the symbols [ ] = ( ) ! ; empty on a lone
// quote or an unknown character.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '"') {
            std::string value;
            ++i;
            bool closed = false;
            while (i < text.size()) {
                // The escaped character is taken as it is, so \" does not close the string: "a\"b"
                // yields a"b. A backslash that is the very last character has nothing to escape;
                // it is kept as text and the string then counts as unclosed.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    value += text[i + 1];
                    i += 2;
                } else if (text[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value += text[i++];
                }
            }
            // Reached without a closing quote when the text ran out; an empty string "" is closed
            // and gives a token with empty text.
            if (!closed) return std::nullopt;
            tokens.push_back({Token::Kind::string, std::move(value)});
        } else if (isWordChar(c)) {
            const size_t start = i;
            while (i < text.size() && isWordChar(text[i]))
                ++i;
            tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start))});
        } else if (c == '[' || c == ']' || c == '=' || c == '(' || c == ')' || c == '!') {
            tokens.push_back({Token::Kind::symbol, std::string(1, c)});
            ++i;
        } else if (c == '&' || c == '|') {
            // A run of the same character becomes one symbol, so "&&" is a single token. "&" or
            // "&&&" also gets through here, but matches no operator in compile() and is refused
            // there as unexpected.
            const size_t start = i;
            while (i < text.size() && text[i] == c)
                ++i;
            tokens.push_back({Token::Kind::symbol, std::string(text.substr(start, i - start))});
        } else {
            return std::nullopt;
        }
    }
    // This closing token lets compile() look at the current token without bounds checks: the index
    // only moves past tokens that matched something else, so it never passes the end.
    tokens.push_back({Token::Kind::end, {}});
    return tokens;
}

// Undoes what tokenize() does to a quoted string: a"b is written as "a\"b", which reads back as
// a"b. Quotes and backslashes are the only characters that need escaping.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

CodeSignResult<Requirement> Requirement::compile(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens)
        return sys::Failure(CodeSignStatus(errSecCSReqInvalid, {}, {"cannot read requirement text"}));
    size_t at = 0;
    auto peek = [&]() -> const Token& { return (*tokens)[at]; };
    auto isWord = [&](const char* w) { return peek().kind == Token::Kind::word && peek().text == w; };
    auto isSymbol = [&](const char* s) { return peek().kind == Token::Kind::symbol && peek().text == s; };
    // Moves on only when it returns a value. Keywords are not reserved here: in "identifier and",
    // the word "and" is taken as the identifier.
    auto value = [&]() -> std::optional<std::string> {
        if (peek().kind != Token::Kind::string && peek().kind != Token::Kind::word) return std::nullopt;
        return (*tokens)[at++].text;
    };
    auto invalid = [](const std::string& why) { return CodeSignStatus(errSecCSReqInvalid, {}, {why}); };
    auto unsupported = [](const std::string& what) {
        return CodeSignStatus(errSecCSReqUnsupported, {}, {"unsupported in requirement: " + what});
    };

    std::vector<Clause> clauses;
    // Each pass reads one clause and then needs either the end or an "and". After an "and" the
    // loop starts again at the end check, so both empty text and a trailing "and" are refused as
    // ending early.
    for (;;) {
        if (peek().kind == Token::Kind::end) return sys::Failure(invalid("requirement ends early"));
        if (isWord("anchor")) {
            ++at;
            if (isWord("trusted")) {
                ++at;
            } else if (isWord("apple")) {
                ++at;
                // "anchor apple" without "generic" is a different requirement in the platform's
                // language, so it is refused rather than treated as the wider one.
                if (!isWord("generic")) return sys::Failure(unsupported("anchor apple"));
                ++at;
            } else {
                return sys::Failure(unsupported("anchor " + peek().text));
            }
            clauses.push_back({Clause::Kind::anchor, {}});
        } else if (isWord("identifier")) {
            ++at;
            // The equals sign is optional for an identifier, but required after a certificate
            // field below.
            if (isSymbol("=")) ++at;
            auto id = value();
            if (!id) return sys::Failure(invalid("identifier needs a value"));
            clauses.push_back({Clause::Kind::identifier, *id});
        } else if (isWord("certificate")) {
            ++at;
            if (!isWord("leaf")) return sys::Failure(unsupported("certificate " + peek().text));
            ++at;
            if (!isSymbol("[")) return sys::Failure(invalid("expected [ after certificate leaf"));
            ++at;
            // '.' is a word character, so "subject.OU" arrives as one token; the brackets and the
            // equals sign are tokens of their own, which makes spaces around them harmless.
            if (!isWord("subject.OU")) return sys::Failure(unsupported("certificate field " + peek().text));
            ++at;
            if (!isSymbol("]")) return sys::Failure(invalid("expected ]"));
            ++at;
            if (!isSymbol("=")) return sys::Failure(invalid("expected = after certificate field"));
            ++at;
            auto team = value();
            if (!team) return sys::Failure(invalid("certificate field needs a value"));
            clauses.push_back({Clause::Kind::team, *team});
        } else if (peek().kind == Token::Kind::word || isSymbol("!") || isSymbol("(")) {
            // An unknown word, "!" or "(" may be valid in the full language, so it is reported as
            // unsupported; any other token cannot start a clause and is invalid.
            return sys::Failure(unsupported(peek().text));
        } else {
            return sys::Failure(invalid("unexpected " + peek().text));
        }

        if (peek().kind == Token::Kind::end) break;
        if (isWord("and") || isSymbol("&&")) {
            ++at;
            continue;
        }
        if (isWord("or") || isSymbol("||")) return sys::Failure(unsupported(peek().text));
        return sys::Failure(invalid("unexpected " + peek().text));
    }
    return Requirement(std::move(clauses));
}

// The values go into the clauses as they are, without passing through the tokenizer, so callers
// must not quote or escape them.
Requirement Requirement::anchorIdentifierTeam(std::string identifier, std::string teamIdentifier) {
    return Requirement({{Clause::Kind::anchor, {}},
                        {Clause::Kind::identifier, std::move(identifier)},
                        {Clause::Kind::team, std::move(teamIdentifier)}});
}

Requirement Requirement::designatedFor(const CodeSignature& signature) {
    return anchorIdentifierTeam(signature.identifier(), signature.teamIdentifier());
}

// An empty clause list would succeed, but compile() returns a requirement only after at least one
// clause, and anchorIdentifierTeam() always makes three.
CodeSignStatus Requirement::evaluate(const CodeSignature& signature, const TrustSettings& trust) const {
    for (const auto& clause : clauses_) {
        switch (clause.kind) {
        case Clause::Kind::anchor:
            if (!trust.trusts(signature.certificate()))
                return CodeSignStatus(errSecCSReqFailed, {},
                                      {"the signing certificate is not issued by a trusted anchor"});
            break;
        case Clause::Kind::identifier:
            if (signature.identifier() != clause.value)
                return CodeSignStatus(
                    errSecCSReqFailed, {},
                    {"identifier " + quoted(signature.identifier()) + " is not " + quoted(clause.value)});
            break;
        case Clause::Kind::team:
            // The signature and its certificate each name a team, and both must equal the wanted
            // one; a match in the signature alone is not enough.
            if (signature.teamIdentifier() != clause.value ||
                signature.certificate().teamIdentifier() != clause.value)
                return CodeSignStatus(errSecCSReqFailed, {},
                                      {"team identifier " + quoted(signature.teamIdentifier()) + " is not " +
                                       quoted(clause.value)});
            break;
        }
    }
    return {};
}

// Both anchor spellings compile to the same clause, so "anchor trusted" comes back as "anchor
// apple generic".
std::string Requirement::text() const {
    std::string out;
    for (const auto& clause : clauses_) {
        if (!out.empty()) out += " and ";
        switch (clause.kind) {
        case Clause::Kind::anchor:
            out += "anchor apple generic";
            break;
        case Clause::Kind::identifier:
            out += "identifier " + quoted(clause.value);
            break;
        case Clause::Kind::team:
            out += "certificate leaf[subject.OU] = " + quoted(clause.value);
            break;
        }
    }
    return out;
}

} // namespace qv::codesign
