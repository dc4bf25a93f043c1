/*
 * Derives the requested form of a map's stored bitmap path.
 */
#include "platform/mesharo/scene/material_map.h"

#include "platform/mesharo/core/files.h"

namespace mesharo {

CXString CMaterialMap::GetBitmapPath(const C3DScene* /*scene*/, bool fileNameOnly,
                                     bool absolute) const {
  if (path_.IsEmpty()) return CXString();
  // Tested first, so fileNameOnly wins when absolute is also set.
  if (fileNameOnly) return fileStripPath(path_);
  if (absolute) return fileMakeAbsolutePath(path_, L"");
  return path_;
}

}  // namespace mesharo
