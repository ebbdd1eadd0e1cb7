// A disk whose content is a collection of files, enumerated node by node.
// The file-collection reader holds each open collection in a
// boost::shared_ptr; the collection is released with its last owner.
#pragma once

#include <boost/shared_ptr.hpp>

class CFileCollection;
typedef boost::shared_ptr<CFileCollection> CFileCollectionPtr;
