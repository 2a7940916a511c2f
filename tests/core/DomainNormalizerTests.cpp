#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <tolvane/DomainNormalizer.hpp>
#include <unordered_set>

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

TEST(DomainNormalizer, RegistrableInputs) {
    EXPECT_EQ(normalizer().normalize("example.com"),
              DomainNormalizationResult::alreadyRegistrable(domain("example.com")));
    EXPECT_EQ(normalizer().normalize("  Example.COM.  "),
              DomainNormalizationResult::alreadyRegistrable(domain("example.com")));
    EXPECT_EQ(normalizer().normalize("www.com"),
              DomainNormalizationResult::alreadyRegistrable(domain("www.com")));
    EXPECT_EQ(normalizer().normalize("wwwexample.com"),
              DomainNormalizationResult::alreadyRegistrable(domain("wwwexample.com")));
}

TEST(DomainNormalizer, CleanedInputsKeepTheTrimmedOriginal) {
    const auto cleaned = [](const char* input, const char* registrable, std::string original) {
        EXPECT_EQ(normalizer().normalize(input),
                  DomainNormalizationResult::normalizedToRegistrable(domain(registrable), original))
            << input;
    };
    cleaned("www.example.com", "example.com", "www.example.com");
    cleaned("www.www.example.com", "example.com", "www.www.example.com");
    cleaned("https://www.example.com/path?q=1#top", "example.com",
            "https://www.example.com/path?q=1#top");
    cleaned(" example.com/\n", "example.com", "example.com/");
    cleaned("example.com?", "example.com", "example.com?");
    cleaned("ftp://example.com", "example.com", "ftp://example.com");
    cleaned("svn+ssh://user:pa55@example.com:8443/x", "example.com",
            "svn+ssh://user:pa55@example.com:8443/x");
    cleaned("user:secret@Example.com:8443", "example.com", "user:secret@Example.com:8443");
    cleaned("bücher.de", "xn--bcher-kva.de", "bücher.de");
    cleaned("BÜCHER.de.", "xn--bcher-kva.de", "BÜCHER.de.");
}

TEST(DomainNormalizer, NarrowerSubdomains) {
    const auto narrower = [](const char* input, const char* narrow, const char* registrable) {
        const auto result = normalizer().normalize(input);
        EXPECT_EQ(result,
                  DomainNormalizationResult::narrowerSubdomain(domain(narrow), domain(registrable)))
            << input;
        EXPECT_EQ(result.narrowAlternative(), domain(narrow));
        EXPECT_EQ(result.registrableDomain(), domain(registrable));
    };
    narrower("mail.example.co.uk", "mail.example.co.uk", "example.co.uk");
    narrower("www.mail.example.com", "mail.example.com", "example.com");
    narrower("www2.example.com", "www2.example.com", "example.com");
    narrower("mail.www.example.com", "mail.www.example.com", "example.com");
    narrower("http://shop.bücher.de/", "shop.xn--bcher-kva.de", "xn--bcher-kva.de");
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
        {"exa mple.com", E::invalidHostname("exa mple.com")},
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
        {"co.uk", E::publicSuffixOnly("co.uk")},
        {"COM", E::publicSuffixOnly("com")},
        {"localhost", E::publicSuffixOnly("localhost")},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(errorOf(input), expected) << input;
}

TEST(DomainNormalizer, TheCaseTakesPartInEqualityAndHashing) {
    // The same domain reached two ways differs.
    std::unordered_set<DomainNormalizationResult> results{normalizer().normalize("example.com"),
                                                          normalizer().normalize("example.com/"),
                                                          normalizer().normalize("Example.com.")};
    EXPECT_EQ(results.size(), 2u);
    EXPECT_NE(DomainNormalizationError::publicSuffixOnly("com"),
              DomainNormalizationError::invalidHostname("com"));
}

TEST(DomainNormalizer, EmbeddedList) {
    const DomainNormalizer real;
    EXPECT_EQ(DomainNormalizer(PublicSuffixList::embedded()).normalize("a.b.github.io"),
              real.normalize("a.b.github.io"));
    EXPECT_EQ(real.normalize("https://www.bbc.co.uk/news").registrableDomain(),
              domain("bbc.co.uk"));
    EXPECT_EQ(real.normalize("user.github.io").resultCase(),
              DomainNormalizationResult::Case::alreadyRegistrable);
    EXPECT_EQ(real.normalize("a.b.個人.香港").narrowAlternative(),
              domain("a.b.xn--gmqw5a.xn--j6w193g"));
    EXPECT_THROW(real.normalize("github.io"), DomainNormalizationError);
}

// A normaliser keeps its list: one made from a temporary, or copied from one whose list is
// gone, still answers (the address sanitizer reports any read of a freed list).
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
