#pragma once
// The inline schema of every MDDataSet answer: the MDDataSet schema of XML for Analysis with
// the Analysis Services extension element NormTupleSet in the set choice. Its user parses it
// anew for each answer and puts the schema element first in the answer's root; the comment in
// it reaches the client too. A constant; read from any thread.

#include <string_view>

namespace vexa::xmla {

extern const std::string_view execute_xsd;

}  // namespace vexa::xmla
