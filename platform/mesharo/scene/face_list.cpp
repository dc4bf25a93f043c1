/*
 * Keeps two vectors in step: the faces and, while has_back_ is set, one back material per face.
 * AddFace, SetSize and RemoveAll change both together, and new back entries copy the front
 * material, so creating the table does not alter what GetBackFaceMaterial reports for other faces.
 */
#include "platform/mesharo/scene/face_list.h"

#include <algorithm>

namespace mesharo {

XIndex C3DFaceList::AddFace(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                            std::uint32_t materialId, std::uint32_t property) {
  return AddFace(C3DFace{{a, b, c}, materialId, property});
}

XIndex C3DFaceList::AddFace(const C3DFace& face) {
  faces_.push_back(face);
  if (has_back_) back_.push_back(face.material_id);
  return GetFaceCount() - 1;
}

XIndex C3DFaceList::GetNumberOfFaces(std::uint32_t property) const {
  if (property == 0) return GetFaceCount();
  return static_cast<XIndex>(std::count_if(faces_.begin(), faces_.end(), [&](const C3DFace& f) {
    // Every requested bit must be present: for property 5, a face carrying only 4 gives 4 & 5 = 4
    // and is not counted.
    return (f.property & property) == property;
  }));
}

std::uint32_t C3DFaceList::GetBackFaceMaterial(XIndex i) const {
  const std::size_t at = Check(i);
  return has_back_ ? back_[at] : faces_[at].material_id;
}

void C3DFaceList::SetBackFaceMaterial(XIndex i, std::uint32_t id) {
  const std::size_t at = Check(i);
  if (!has_back_) {
    back_.resize(faces_.size(), 0);
    for (std::size_t k = 0; k < faces_.size(); ++k) back_[k] = faces_[k].material_id;
    // The flag is set after the table is filled, so a failed allocation leaves the list without a
    // table.
    has_back_ = true;
  }
  back_[at] = id;
}

void C3DFaceList::RemoveBackFaceMaterials() {
  // Swapping with an empty temporary releases the memory, which clear() would keep as capacity.
  MaterialStorage().swap(back_);
  has_back_ = false;
}

bool C3DFaceList::CompareBackAndFrontMaterials(bool removeWhenEqual, bool ignoreHidden,
                                               XIndex* firstDifference) {
  // Set first, so that every path returning true leaves -1.
  if (firstDifference) *firstDifference = -1;
  if (has_back_) {
    for (std::size_t k = 0; k < faces_.size(); ++k) {
      if (ignoreHidden && (faces_[k].property & kFaceHidden)) continue;
      if (back_[k] != faces_[k].material_id) {
        if (firstDifference) *firstDifference = static_cast<XIndex>(k);
        return false;
      }
    }
  }
  if (removeWhenEqual) RemoveBackFaceMaterials();
  return true;
}

void C3DFaceList::PreAllocate(XIndex faces, XIndex /*indices*/) {
  if (faces <= 0) return;
  faces_.reserve(static_cast<std::size_t>(faces));
  if (has_back_) back_.reserve(static_cast<std::size_t>(faces));
}

void C3DFaceList::SetSize(XIndex n) {
  if (n < 0) throw CXInvalidArgException("C3DFaceList: negative size");
  const std::size_t old = faces_.size();
  faces_.resize(static_cast<std::size_t>(n), C3DFace{});
  if (has_back_) {
    back_.resize(static_cast<std::size_t>(n), 0);
    for (std::size_t k = old; k < faces_.size(); ++k) back_[k] = faces_[k].material_id;
  }
}

void C3DFaceList::FreeExtra() {
  faces_.shrink_to_fit();
  back_.shrink_to_fit();
}

void C3DFaceList::RemoveAll() {
  // has_back_ keeps its value. Both vectors are empty, so the one-entry-per-face rule still holds,
  // and later AddFace calls go on filling the table.
  Storage().swap(faces_);
  MaterialStorage().swap(back_);
}

}  // namespace mesharo
