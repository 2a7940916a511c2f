#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <tolvane/DomainNormalizer.hpp>

using tolvane::Domain;
using tolvane::DomainNormalizationError;
using tolvane::DomainNormalizationResult;
using tolvane::DomainNormalizer;
using tolvane::PublicSuffixList;

namespace {

const DomainNormalizer& normalizer() {
    static const PublicSuffixList list("com\nde\nuk\nco.uk\n");
    static const DomainNormalizer instance(list);
    return instance;
}

Domain domain(const char* name) {
    return *Domain::make(name);
}

DomainNormalizationError errorOf(std::string_view input) {
    try {
        auto result = normalizer().normalize(input);
        ADD_FAILURE() << "no error for " << input << ": " << result;
    } catch (const DomainNormalizationError& error) {
        return error;
    }
    return DomainNormalizationError::emptyInput();
}

TEST(DomainNormalizer, Results) {
    using R = DomainNormalizationResult;
    const auto same = [](const char* name) { return R::alreadyRegistrable(domain(name)); };
    const auto cleaned = [](const char* name, std::string original) {
        return R::normalizedToRegistrable(domain(name), original);
    };
    const auto narrower = [](const char* narrow, const char* registrable) {
        return R::narrowerSubdomain(domain(narrow), domain(registrable));
    };
    const std::pair<const char*, R> cases[] = {
        {"  Example.COM.  ", same("example.com")},
        {"www.com", same("www.com")},
        {"wwwexample.com", same("wwwexample.com")},
        {"www.example.com", cleaned("example.com", "www.example.com")},
        {"ftp://example.com", cleaned("example.com", "ftp://example.com")},
        {"www.www.example.com", cleaned("example.com", "www.www.example.com")},
        {" example.com/\n", cleaned("example.com", "example.com/")},
        {"example.com?", cleaned("example.com", "example.com?")},
        {"svn+ssh://user:pa55@example.com:8443/x",
         cleaned("example.com", "svn+ssh://user:pa55@example.com:8443/x")},
        {"user:secret@Example.com:8443", cleaned("example.com", "user:secret@Example.com:8443")},
        {"BÜCHER.de.", cleaned("xn--bcher-kva.de", "BÜCHER.de.")},
        {"www2.example.com", narrower("www2.example.com", "example.com")},
        {"mail.www.example.com", narrower("mail.www.example.com", "example.com")},
        {"http://shop.bücher.de/", narrower("shop.xn--bcher-kva.de", "xn--bcher-kva.de")},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalizer().normalize(input), expected) << input;
    }
}

TEST(DomainNormalizer, Errors) {
    using E = DomainNormalizationError;
    const std::pair<const char*, E> cases[] = {
        {"", E::emptyInput()},
        {"  \n\t \u2028\u3000", E::emptyInput()},
        {"https://", E::noHost()},
        {"http://user@", E::noHost()},
        {".", E::noHost()},
        {"example.com:", E::invalidHostname("example.com:")},
        {"Example.com:80a", E::invalidHostname("Example.com:80a")},
        {"example..com", E::invalidHostname("example..com")},
        {"Example.com..", E::invalidHostname("example.com.")},
        {"example．com．", E::invalidHostname("example．com．")},  // full-width stops
        {"my_host.bücher.de", E::invalidHostname("my_host.bücher.de")},
        {"1http://example.com", E::invalidHostname("1http:")},
        {"192.168.0.1", E::ipAddressUnsupported("192.168.0.1")},
        {"192.168.0.1:8080", E::ipAddressUnsupported("192.168.0.1")},
        {"123", E::ipAddressUnsupported("123")},
        {"１２３", E::ipAddressUnsupported("123")},
        {"http://[::1]:8080/x", E::ipAddressUnsupported("[::1]:8080")},
        {"2001:DB8::1", E::ipAddressUnsupported("2001:DB8::1")},
        {"COM", E::publicSuffixOnly("com")},
        {"localhost", E::publicSuffixOnly("localhost")},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(errorOf(input), expected) << input;
}

TEST(DomainNormalizer, EmbeddedList) {
    const DomainNormalizer real;
    EXPECT_EQ(real.normalize("user.github.io").resultCase(),
              DomainNormalizationResult::Case::alreadyRegistrable);
    EXPECT_EQ(real.normalize("a.b.個人.香港").narrowAlternative(),
              domain("a.b.xn--gmqw5a.xn--j6w193g"));
    EXPECT_THROW(real.normalize("github.io"), DomainNormalizationError);
}

// A normaliser keeps its list (the address sanitizer reports any read of a freed one).
TEST(DomainNormalizer, OutlivesTheListItWasMadeFrom) {
    const DomainNormalizer fromTemporary(PublicSuffixList("com\nuk\nco.uk\n"));
    std::optional<DomainNormalizer> copied;
    {
        auto list = std::make_unique<PublicSuffixList>("zz\n");
        const DomainNormalizer original(*list);
        list.reset();
        copied = original;
    }
    EXPECT_EQ(fromTemporary.normalize("www.shop.example.co.uk"),
              DomainNormalizationResult::narrowerSubdomain(domain("shop.example.co.uk"),
                                                           domain("example.co.uk")));
    EXPECT_EQ(copied->normalize("a.example.zz").registrableDomain(), domain("example.zz"));
}

TEST(DomainNormalizer, LargeInputsFinish) {
    std::string labels;
    for (int i = 0; i < 20000; ++i) labels += "www.";
    EXPECT_EQ(normalizer().normalize(labels + "example.com").registrableDomain(),
              domain("example.com"));
    std::string wide;
    for (int i = 0; i < (1 << 19); ++i) wide += "\u00fc";  // a megabyte-long label
    EXPECT_EQ(errorOf(wide + ".de"), DomainNormalizationError::invalidHostname(wide + ".de"));
}

}  // namespace
