/*
 * Estimates a head's rotation, scale and centre by fitting a fixed canonical face to observed
 * landmarks in the least-squares sense. head_pose_fit pairs 32 landmarks with their canonical
 * positions, builds the 3x3 covariance between the two sets and takes it apart with svd3, whose
 * factors give the rotation and the scale. svd3 in turn uses a Jacobi eigenvalue solver followed
 * by a sort and a QR step. Matrices are row-major arrays of nine doubles, element (i, j) at i * 3
 * + j. The only shared state is the canonical table, built on first use and constant afterwards.
 */
#include "plimo/facecam/pose.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace plimo::facecam {

// The points used for the fit: twelve on the midline and ten mirrored pairs such as 33 and 263.
// Each index must have an entry in kCanonical, because head_pose_fit reads the position without
// asking whether it is known. The largest, 454, sets the minimum of 455 landmarks there.
const std::array<int, 32> pose_rigid_landmarks = {10,  151, 9,   8,   168, 6,   197, 195, 5,   4,   1,
                                                  108, 337, 67,  297, 109, 338, 234, 454, 127, 356, 93,
                                                  323, 33,  263, 133, 362, 116, 345, 50,  280, 2};

// Mesh indices in ascending order. The last ten, 468 to 477, have no entry in kCanonical, so
// canonical_face_point answers nothing for them.
const std::array<int, 146> blendshape_landmark_subset = {
    0,   1,   4,   5,   6,   7,   8,   10,  13,  14,  17,  21,  33,  37,  39,  40,  46,  52,  53,  54,  55,
    58,  61,  63,  65,  66,  67,  70,  78,  80,  81,  82,  84,  87,  88,  91,  93,  95,  103, 105, 107, 109,
    127, 132, 133, 136, 144, 145, 146, 148, 149, 150, 152, 153, 154, 155, 157, 158, 159, 160, 161, 162, 163,
    168, 172, 173, 176, 178, 181, 185, 191, 195, 197, 234, 246, 249, 251, 263, 267, 269, 270, 276, 282, 283,
    284, 285, 288, 291, 293, 295, 296, 297, 300, 308, 310, 311, 312, 314, 317, 318, 321, 323, 324, 332, 334,
    336, 338, 356, 361, 362, 365, 373, 374, 375, 377, 378, 379, 380, 381, 382, 384, 385, 386, 387, 388, 389,
    390, 397, 398, 400, 402, 405, 409, 415, 454, 466, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477,
};

namespace {

struct CanonicalEntry {
  int index;
  Vec3f p;
};

// A sparse list: index 3, for one, is absent. The frame has x = 0 on the midline, y growing
// upwards (8.26 at index 10, -9.40 at 152) and z growing towards the front (7.59 at index 4).
// Points off the midline come in mirrored pairs: 33 and 263 differ only in the sign of x.
const CanonicalEntry kCanonical[] = {
    {0, {0.0f, -3.406404f, 5.979507f}},
    {1, {0.0f, -1.126865f, 7.475604f}},
    {2, {0.0f, -2.089024f, 6.058267f}},
    {4, {0.0f, -0.46317f, 7.58658f}},
    {5, {0.0f, 0.365669f, 7.24287f}},
    {6, {0.0f, 2.473255f, 5.788627f}},
    {7, {-4.253081f, 2.577646f, 3.279702f}},
    {8, {0.0f, 4.019042f, 5.284764f}},
    {9, {0.0f, 4.885979f, 5.385258f}},
    {10, {0.0f, 8.261778f, 4.481535f}},
    {13, {0.0f, -3.994436f, 5.219482f}},
    {14, {0.0f, -4.5424f, 5.404754f}},
    {17, {0.0f, -5.365123f, 5.535441f}},
    {21, {-7.08796f, 5.434801f, 0.09962f}},
    {33, {-4.445859f, 2.663991f, 3.173422f}},
    {37, {-0.711452f, -3.329355f, 5.877044f}},
    {39, {-1.431615f, -3.500953f, 5.496189f}},
    {40, {-1.91491f, -3.803146f, 5.02893f}},
    {46, {-5.253307f, 3.881582f, 3.363159f}},
    {50, {-4.765501f, -0.701554f, 3.534632f}},
    {52, {-3.734964f, 4.50823f, 4.550454f}},
    {53, {-4.588603f, 4.302037f, 4.048484f}},
    {54, {-6.279331f, 6.615427f, 1.42585f}},
    {55, {-1.220941f, 4.142165f, 5.106035f}},
    {58, {-6.719682f, -4.788645f, -1.745401f}},
    {61, {-2.456206f, -4.342621f, 4.283884f}},
    {63, {-4.985894f, 4.802461f, 3.751977f}},
    {65, {-2.644548f, 4.524654f, 4.921559f}},
    {66, {-2.760292f, 5.100971f, 5.01599f}},
    {67, {-3.523964f, 8.005976f, 3.729163f}},
    {70, {-5.720968f, 4.254584f, 2.830852f}},
    {78, {-2.153084f, -4.276322f, 4.038093f}},
    {80, {-1.469132f, -4.036351f, 4.604908f}},
    {81, {-1.02434f, -3.989851f, 4.926693f}},
    {82, {-0.533422f, -3.993222f, 5.138202f}},
    {84, {-0.699606f, -5.29185f, 5.448304f}},
    {87, {-0.583218f, -4.517982f, 5.339869f}},
    {88, {-1.53717f, -4.423206f, 4.74547f}},
    {91, {-1.838624f, -4.828746f, 4.823737f}},
    {93, {-7.542244f, -1.049282f, -2.431321f}},
    {95, {-1.826614f, -4.399531f, 4.399021f}},
    {103, {-5.133204f, 7.485602f, 2.660442f}},
    {105, {-3.986562f, 5.109487f, 4.466315f}},
    {107, {-1.395634f, 5.011963f, 5.316032f}},
    {108, {-1.6195f, 6.599217f, 4.921106f}},
    {109, {-1.891399f, 8.236377f, 4.274997f}},
    {116, {-6.46517f, 0.937119f, 1.689873f}},
    {127, {-7.743095f, 2.364999f, -2.005167f}},
    {132, {-7.270895f, -2.890917f, -2.252455f}},
    {133, {-1.856432f, 2.585245f, 3.757904f}},
    {136, {-5.085276f, -7.17859f, 0.714711f}},
    {144, {-3.670075f, 2.360153f, 3.63523f}},
    {145, {-3.177186f, 2.294265f, 3.775704f}},
    {146, {-2.196121f, -4.598322f, 4.479786f}},
    {148, {-1.292924f, -9.29592f, 4.094063f}},
    {149, {-3.210651f, -8.533278f, 2.802001f}},
    {150, {-4.068926f, -7.993109f, 1.925119f}},
    {151, {0.0f, 6.54539f, 5.027311f}},
    {152, {0.0f, -9.403378f, 4.264492f}},
    {153, {-2.724032f, 2.315802f, 3.777151f}},
    {154, {-2.28846f, 2.398891f, 3.697603f}},
    {155, {-1.998311f, 2.496547f, 3.689148f}},
    {157, {-2.28846f, 2.886504f, 3.775031f}},
    {158, {-2.724032f, 2.96181f, 3.871767f}},
    {159, {-3.177186f, 2.964136f, 3.876973f}},
    {160, {-3.670075f, 2.927714f, 3.724325f}},
    {161, {-4.018389f, 2.857357f, 3.482983f}},
    {162, {-7.555811f, 4.106811f, -0.991917f}},
    {163, {-4.018389f, 2.483695f, 3.440898f}},
    {168, {0.0f, 3.271027f, 5.236015f}},
    {172, {-5.940524f, -6.223629f, -0.631468f}},
    {173, {-1.998311f, 2.743838f, 3.74403f}},
    {176, {-2.308977f, -8.974196f, 3.60907f}},
    {178, {-1.098819f, -4.458788f, 5.120727f}},
    {181, {-1.325085f, -5.106507f, 5.20501f}},
    {185, {-2.285339f, -4.051196f, 4.582438f}},
    {191, {-1.84511f, -4.09888f, 4.247264f}},
    {195, {0.0f, 1.059413f, 6.774605f}},
    {197, {0.0f, 1.728369f, 6.31675f}},
    {234, {-7.664182f, 0.673132f, -2.435867f}},
    {246, {-4.253081f, 2.772296f, 3.315305f}},
    {249, {4.253081f, 2.577646f, 3.279702f}},
    {251, {7.08796f, 5.434801f, 0.09962f}},
    {263, {4.445859f, 2.663991f, 3.173422f}},
    {267, {0.711452f, -3.329355f, 5.877044f}},
    {269, {1.431615f, -3.500953f, 5.496189f}},
    {270, {1.91491f, -3.803146f, 5.02893f}},
    {276, {5.253307f, 3.881582f, 3.363159f}},
    {280, {4.765501f, -0.701554f, 3.534632f}},
    {282, {3.734964f, 4.50823f, 4.550454f}},
    {283, {4.588603f, 4.302037f, 4.048484f}},
    {284, {6.279331f, 6.615427f, 1.42585f}},
    {285, {1.220941f, 4.142165f, 5.106035f}},
    {288, {6.719682f, -4.788645f, -1.745401f}},
    {291, {2.456206f, -4.342621f, 4.283884f}},
    {293, {4.985894f, 4.802461f, 3.751977f}},
    {295, {2.644548f, 4.524654f, 4.921559f}},
    {296, {2.760292f, 5.100971f, 5.01599f}},
    {297, {3.523964f, 8.005976f, 3.729163f}},
    {300, {5.720968f, 4.254584f, 2.830852f}},
    {308, {2.153084f, -4.276322f, 4.038093f}},
    {310, {1.469132f, -4.036351f, 4.604908f}},
    {311, {1.02434f, -3.989851f, 4.926693f}},
    {312, {0.533422f, -3.993222f, 5.138202f}},
    {314, {0.699606f, -5.29185f, 5.448304f}},
    {317, {0.583218f, -4.517982f, 5.339869f}},
    {318, {1.53717f, -4.423206f, 4.74547f}},
    {321, {1.838624f, -4.828746f, 4.823737f}},
    {323, {7.542244f, -1.049282f, -2.431321f}},
    {324, {1.826614f, -4.399531f, 4.399021f}},
    {332, {5.133204f, 7.485602f, 2.660442f}},
    {334, {3.986562f, 5.109487f, 4.466315f}},
    {336, {1.395634f, 5.011963f, 5.316032f}},
    {337, {1.6195f, 6.599217f, 4.921106f}},
    {338, {1.891399f, 8.236377f, 4.274997f}},
    {345, {6.46517f, 0.937119f, 1.689873f}},
    {356, {7.743095f, 2.364999f, -2.005167f}},
    {361, {7.270895f, -2.890917f, -2.252455f}},
    {362, {1.856432f, 2.585245f, 3.757904f}},
    {365, {5.085276f, -7.17859f, 0.714711f}},
    {373, {3.670075f, 2.360153f, 3.63523f}},
    {374, {3.177186f, 2.294265f, 3.775704f}},
    {375, {2.196121f, -4.598322f, 4.479786f}},
    {377, {1.292924f, -9.29592f, 4.094063f}},
    {378, {3.210651f, -8.533278f, 2.802001f}},
    {379, {4.068926f, -7.993109f, 1.925119f}},
    {380, {2.724032f, 2.315802f, 3.777151f}},
    {381, {2.28846f, 2.398891f, 3.697603f}},
    {382, {1.998311f, 2.496547f, 3.689148f}},
    {384, {2.28846f, 2.886504f, 3.775031f}},
    {385, {2.724032f, 2.96181f, 3.871767f}},
    {386, {3.177186f, 2.964136f, 3.876973f}},
    {387, {3.670075f, 2.927714f, 3.724325f}},
    {388, {4.018389f, 2.857357f, 3.482983f}},
    {389, {7.555811f, 4.106811f, -0.991917f}},
    {390, {4.018389f, 2.483695f, 3.440898f}},
    {397, {5.940524f, -6.223629f, -0.631468f}},
    {398, {1.998311f, 2.743838f, 3.74403f}},
    {400, {2.308977f, -8.974196f, 3.60907f}},
    {402, {1.098819f, -4.458788f, 5.120727f}},
    {405, {1.325085f, -5.106507f, 5.20501f}},
    {409, {2.285339f, -4.051196f, 4.582438f}},
    {415, {1.84511f, -4.09888f, 4.247264f}},
    {454, {7.664182f, 0.673132f, -2.435867f}},
    {466, {4.253081f, 2.772296f, 3.315305f}},
};

// Spreads the list over an array indexed by landmark, for direct lookup. The known flags tell an
// absent point from one that would really lie at the origin.
struct CanonicalTable {
  std::array<Vec3f, kMeshPoints> points{};
  std::array<bool, kMeshPoints> known{};
  CanonicalTable() {
    for (const auto& e : kCanonical) {
      points[static_cast<std::size_t>(e.index)] = e.p;
      known[static_cast<std::size_t>(e.index)] = true;
    }
  }
};

const CanonicalTable& canonical() {
  // Initialisation of a local static is thread-safe, so the first callers may arrive at the same
  // time.
  static const CanonicalTable t;
  return t;
}

using M3 = std::array<double, 9>;

// Expansion along the first row. The sign is what head_pose_fit uses, to tell a rotation from a
// reflection.
double det3(const M3& a) {
  return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) + a[2] * (a[3] * a[7] - a[4] * a[6]);
}

// Sweeps of the cyclic Jacobi method: converged 3x3 problems need fewer than ten; the cap keeps
// a matrix of NaNs from spinning the tracking thread.
constexpr int kMaxSweeps = 32;
// Relative to the diagonal, so convergence does not depend on the units of the input: with a
// diagonal sum of 100, the off-diagonal sum has to fall to about 0.00006.
constexpr double kTolerance = 5.9604645e-7;

// Eigenvectors (columns of v) and eigenvalues of the symmetric matrix a.
int jacobi_eigen(M3 a, M3& v, std::array<double, 3>& w) {
  // Starts as the identity and collects every rotation applied to a, so it remains a rotation with
  // determinant +1.
  v = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int sweep = 0;
  for (; sweep < kMaxSweeps; ++sweep) {
    const double off = std::fabs(a[1]) + std::fabs(a[2]) + std::fabs(a[5]);
    const double diag = std::fabs(a[0]) + std::fabs(a[4]) + std::fabs(a[8]);
    // Written as a negated comparison so that NaN, for which each comparison is false, leaves the
    // loop at once. A zero matrix stops here too, with no sweeps done.
    if (!(off > kTolerance * diag)) break;
    static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& pq : kPairs) {
      const int p = pq[0];
      const int q = pq[1];
      const double apq = a[p * 3 + q];
      // Already zero, and dividing by it below would fail.
      if (apq == 0.0) continue;
      const double theta = (a[q * 3 + q] - a[p * 3 + p]) / (2.0 * apq);
      // The smaller root of t * t + 2 * theta * t - 1 = 0, which keeps the rotation within 45
      // degrees and the iteration stable. For equal diagonal entries 2 and 2 with 1 off the
      // diagonal, theta is 0, t is 1, c and s are about 0.707, and the diagonal becomes 1 and 3.
      const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
      const double c = 1.0 / std::sqrt(t * t + 1.0);
      const double s = t * c;
      // a = Jᵀ a J with the rotation J in the (p, q) plane.
      for (int k = 0; k < 3; ++k) {
        // Columns first, giving a J; the next loop then works on the rows of that result. Both old
        // values are read before either is overwritten.
        const double akp = a[k * 3 + p];
        const double akq = a[k * 3 + q];
        a[k * 3 + p] = c * akp - s * akq;
        a[k * 3 + q] = s * akp + c * akq;
      }
      for (int k = 0; k < 3; ++k) {
        const double apk = a[p * 3 + k];
        const double aqk = a[q * 3 + k];
        a[p * 3 + k] = c * apk - s * aqk;
        a[q * 3 + k] = s * apk + c * aqk;
      }
      for (int k = 0; k < 3; ++k) {
        // Only the columns of v are turned, since v is the running product of the rotations.
        const double vkp = v[k * 3 + p];
        const double vkq = v[k * 3 + q];
        v[k * 3 + p] = c * vkp - s * vkq;
        v[k * 3 + q] = s * vkp + c * vkq;
      }
    }
  }
  // What remains on the diagonal are the eigenvalues, in no particular order; svd3 does the
  // sorting.
  w = {a[0], a[4], a[8]};
  return sweep;
}

// Turns a rotation matrix into a unit quaternion ordered x, y, z, w. The branches choose a
// component that is well away from zero to divide by. The identity has trace 3, so s is 4 and w is
// 1. A half turn about x has trace -1 and takes the second branch, where s is 4 and x is 1; the
// first formula would have divided by zero.
std::array<float, 4> quaternion_of(const M3& r) {
  double x, y, z, w;
  const double tr = r[0] + r[4] + r[8];
  if (tr > 0) {
    const double s = std::sqrt(tr + 1.0) * 2;
    w = 0.25 * s;
    x = (r[7] - r[5]) / s;
    y = (r[2] - r[6]) / s;
    z = (r[3] - r[1]) / s;
  } else if (r[0] > r[4] && r[0] > r[8]) {
    const double s = std::sqrt(1.0 + r[0] - r[4] - r[8]) * 2;
    w = (r[7] - r[5]) / s;
    x = 0.25 * s;
    y = (r[1] + r[3]) / s;
    z = (r[2] + r[6]) / s;
  } else if (r[4] > r[8]) {
    const double s = std::sqrt(1.0 + r[4] - r[0] - r[8]) * 2;
    w = (r[2] - r[6]) / s;
    x = (r[1] + r[3]) / s;
    y = 0.25 * s;
    z = (r[5] + r[7]) / s;
  } else {
    const double s = std::sqrt(1.0 + r[8] - r[0] - r[4]) * 2;
    w = (r[3] - r[1]) / s;
    x = (r[2] + r[6]) / s;
    y = (r[5] + r[7]) / s;
    z = 0.25 * s;
  }
  // Removes the rounding left in r, so the result has unit length. The sign is not normalised: w
  // can come out negative, and q and -q mean the same rotation.
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  return {static_cast<float>(x / n), static_cast<float>(y / n), static_cast<float>(z / n), static_cast<float>(w / n)};
}

}  // namespace

// The range check comes first because known is indexed with k.
std::optional<Vec3f> canonical_face_point(std::size_t k) {
  if (k >= kMeshPoints || !canonical().known[k]) return std::nullopt;
  return canonical().points[k];
}

// Factors m into U, D and V transposed. The eigenvectors of MᵀM give V, and the columns of M V are
// then orthogonal, with the singular values as their lengths. Normalising those columns gives U.
Svd3 svd3(const M3& m) {
  Svd3 out;
  M3 mtm{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += m[k * 3 + i] * m[k * 3 + j];
      mtm[i * 3 + j] = s;
    }
  }
  std::array<double, 3> w{};
  out.sweeps = jacobi_eigen(mtm, out.v, w);
  // B = M V; its columns in order of decreasing length, a column moved up being negated.
  M3 b{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += m[i * 3 + k] * out.v[k * 3 + j];
      b[i * 3 + j] = s;
    }
  }
  // The squared length of column j of B, enough for ordering without a square root.
  auto len2 = [&](int j) { return b[j] * b[j] + b[3 + j] * b[3 + j] + b[6 + j] * b[6 + j]; };
  for (int i = 0; i < 2; ++i) {
    int best = i;
    for (int j = i + 1; j < 3; ++j) {
      // Strictly greater, so columns of equal length stay where they are.
      if (len2(j) > len2(best)) best = j;
    }
    if (best != i) {
      // A swap alone would flip the determinant of V; negating one of the two columns flips it
      // back, so V stays a rotation. B gets the same treatment to keep B = M V true. Lengths 1, 3,
      // 2 become 3, 1, 2 and then 3, 2, 1.
      for (int r = 0; r < 3; ++r) {
        std::swap(b[r * 3 + i], b[r * 3 + best]);
        b[r * 3 + i] = -b[r * 3 + i];
        std::swap(out.v[r * 3 + i], out.v[r * 3 + best]);
        out.v[r * 3 + i] = -out.v[r * 3 + i];
      }
    }
  }
  // QR of B by Gram-Schmidt with a non-negative diagonal; a column with nothing left gets a
  // direction orthogonal to the others, so U stays a rotation or reflection.
  M3& q = out.u;
  for (int j = 0; j < 3; ++j) {
    double col[3] = {b[j], b[3 + j], b[6 + j]};
    // The columns are already orthogonal up to the solver's tolerance, so this takes away only a
    // small remainder.
    for (int k = 0; k < j; ++k) {
      const double dot = col[0] * q[k] + col[1] * q[3 + k] + col[2] * q[6 + k];
      for (int r = 0; r < 3; ++r) col[r] -= dot * q[r * 3 + k];
    }
    double n = std::sqrt(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]);
    // Stored before the fallback below replaces the column, so a missing direction keeps its
    // singular value of about zero.
    out.d[static_cast<std::size_t>(j)] = n;
    // Dividing by such a length would give noise or NaN. This happens when the points lie in a
    // plane or on a line, or all coincide.
    if (!(n > 1e-12)) {
      if (j == 2) {
        // The cross product of the first two.
        col[0] = q[3] * q[7] - q[6] * q[4];
        col[1] = q[6] * q[1] - q[0] * q[7];
        col[2] = q[0] * q[4] - q[3] * q[1];
      } else {
        // Any axis least covered by the columns so far.
        col[0] = col[1] = col[2] = 0;
        int axis = 0;
        // Covers are at most 1 because the columns are orthonormal, so the first axis tried always
        // replaces this start value. With no columns yet the x axis wins; after a first column of
        // (1, 0, 0) the covers are 1, 0, 0 and the y axis is taken.
        double least = 2;
        for (int a = 0; a < 3; ++a) {
          double cover = 0;
          for (int k = 0; k < j; ++k) cover += q[a * 3 + k] * q[a * 3 + k];
          if (cover < least) {
            least = cover;
            axis = a;
          }
        }
        col[axis] = 1;
        // Takes out the part along the earlier columns. The least covered axis keeps enough length
        // after this for the division below.
        for (int k = 0; k < j; ++k) {
          const double dot = col[0] * q[k] + col[1] * q[3 + k] + col[2] * q[6 + k];
          for (int r = 0; r < 3; ++r) col[r] -= dot * q[r * 3 + k];
        }
      }
      // The old length belonged to the discarded column; the replacement needs its own.
      n = std::sqrt(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]);
    }
    for (int r = 0; r < 3; ++r) q[r * 3 + j] = col[r] / n;
  }
  return out;
}

// Finds the rotation R and scale s for which s * R * canonical best matches the observed points,
// both sets taken about their means. The landmarks are packed x, y, z triples in mesh order, at
// least 1365 floats; of these only the 32 rigid points are read.
base::Result<HeadPose, std::string> head_pose_fit(std::span<const float> landmarks) {
  if (landmarks.size() < 455 * 3) return base::unexpected(std::string("head pose needs at least 455 landmarks"));
  double obs[32][3];
  double can[32][3];
  double om[3] = {0, 0, 0};
  double cm[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 32; ++i) {
    const auto k = static_cast<std::size_t>(pose_rigid_landmarks[i]);
    const Vec3f c = canonical().points[k];
    // Landmark y grows downwards and z away from the front, opposite to the canonical frame, so
    // both are negated. Flipping two axes is itself a rotation and does not mirror the face.
    const double o[3] = {landmarks[k * 3], -static_cast<double>(landmarks[k * 3 + 1]),
                         -static_cast<double>(landmarks[k * 3 + 2])};
    // Stopped here, before one bad value can spread through the means into the whole matrix.
    for (double v : o) {
      if (!std::isfinite(v)) return base::unexpected(std::string("head pose of landmarks that are not finite"));
    }
    const double cc[3] = {c.x, c.y, c.z};
    for (int a = 0; a < 3; ++a) {
      obs[i][a] = o[a];
      can[i][a] = cc[a];
      om[a] += o[a] / 32.0;
      cm[a] += cc[a] / 32.0;
    }
  }
  // The covariance has observed coordinates in its rows and canonical ones in its columns, so the
  // rotation built from it leads from the canonical face to the observed one. Swapping them would
  // give the inverse.
  M3 m{};
  double sigma2 = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    double dc[3];
    for (int a = 0; a < 3; ++a) dc[a] = can[i][a] - cm[a];
    for (int r = 0; r < 3; ++r) {
      const double dor = obs[i][r] - om[r];
      for (int c = 0; c < 3; ++c) m[r * 3 + c] += dor * dc[c] / 32.0;
    }
    // The variance of the canonical points alone, which the scale is measured against. It depends
    // only on the fixed tables.
    sigma2 += (dc[0] * dc[0] + dc[1] * dc[1] + dc[2] * dc[2]) / 32.0;
  }
  const Svd3 svd = svd3(m);
  // If U and V together would mirror the face, the third axis is flipped. It belongs to the
  // smallest singular value, so this gives the proper rotation that costs the least in fit.
  const double d = det3(svd.u) * det3(svd.v) < 0 ? -1.0 : 1.0;
  M3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // R = U diag(1, 1, d) Vᵀ, written out.
      r[i * 3 + j] =
          svd.u[i * 3] * svd.v[j * 3] + svd.u[i * 3 + 1] * svd.v[j * 3 + 1] + d * svd.u[i * 3 + 2] * svd.v[j * 3 + 2];
    }
  }
  HeadPose pose;
  pose.rotation = quaternion_of(r);
  // The same d has to be applied here as in R. Landmarks that are the canonical points enlarged 20
  // times give singular values summing to 20 * sigma2, so the scale is 20. If all landmarks
  // coincide the matrix is zero and so is the scale, with the identity as rotation.
  pose.scale = static_cast<float>((svd.d[0] + svd.d[1] + d * svd.d[2]) / sigma2);
  // The centre is the mean of the 32 observed points, in the landmarks' own units, and not the
  // position of the canonical origin.
  pose.center_x = static_cast<float>(om[0]);
  // Undoes the earlier negation: a mean landmark y of 240 is held as -240 in om and comes out as
  // 240.
  pose.center_y = static_cast<float>(-om[1]);
  return pose;
}

}  // namespace plimo::facecam
