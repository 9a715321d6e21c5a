// The remainder-tree traversal with plain complex arithmetic against a direct
// cyclic convolution.
#include <random>
#include <vector>

#include "catch.h"
#include "remainder_tree.h"

namespace {

// Supplies the arithmetic that remainder_tree_product calls through its ops argument, in ordinary
// complex numbers, and checks the product against a double loop over index pairs. The hooks keep
// no state and change the caller's values in place. butterfly and merge therefore copy lo first,
// because hi still needs the old value once lo is overwritten. Separate cases check the transform
// length and the branch cut of the square root.
struct plain_ops {
    void butterfly(cplx& lo, cplx& hi, cplx rho)
    {
        cplx t = rho * hi;
        cplx l = lo;
        lo = l + t;
        hi = l - t;
    }
    cplx acc_zero() { return cplx(0, 0); }
    void accumulate(cplx& acc, const cplx& a, const cplx& b) { acc += a * b; }
    void twist(cplx& acc, cplx c) { acc *= c; }
    void merge(cplx& lo, cplx& hi, cplx q)
    {
        cplx l = lo;
        lo = (l + hi) * 0.5;
        hi = (l - hi) * q;
    }
};

}  // namespace

TEST_CASE("transform length", "[transform]")
{
    // Each expected F is a power of two strictly above 2n: n = 3 gives 8, but n = 4 gives 16
    // because 8 would only equal 2n.
    struct {
        int64_t n, F;
    } cases[] = {{0, 2}, {1, 4}, {2, 8}, {3, 8}, {4, 16}, {7, 16}, {8, 32}, {1000, 2048}, {1024, 4096}};
    for (auto& c : cases) CHECK(product_length(c.n) == c.F);
}

TEST_CASE("remainder tree computes the cyclic product", "[transform]")
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int64_t F : {2, 4, 8, 16, 32, 64}) {
        std::vector<cplx> a(F), b(F), d(F), tw(F), want(F);
        for (int64_t i = 0; i < F; ++i) {
            a[i] = cplx(u(rng), u(rng));
            b[i] = cplx(u(rng), u(rng));
        }
        for (int64_t r = 0; r < F; ++r)
            for (int64_t i = 0; i < F; ++i) want[(i + r) % F] += a[i] * b[r];
        plain_ops ops;
        remainder_tree_product(a.data(), b.data(), d.data(), tw.data(), F, ops);
        for (int64_t i = 0; i < F; ++i) {
            CHECK(std::abs(d[i] - want[i]) < 1e-12 * F);
        }
    }
}

TEST_CASE("principal square root follows the sign of a zero imaginary part", "[transform]")
{
    cplx r = csqrt_principal(cplx(-1.0, -0.0));
    CHECK(r.real() == 0.0);
    CHECK(r.imag() == -1.0);
    cplx s = csqrt_principal(cplx(-1.0, 0.0));
    CHECK(s.imag() == 1.0);
}
