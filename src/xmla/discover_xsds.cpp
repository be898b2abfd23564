/*
 * Holds the two literals that enclose the column declarations of a rowset schema; including the
 * header here matters, because its extern declarations give these const objects external linkage.
 */
#include "xmla/discover_xsds.hpp"

namespace vexa::xmla {

// The root's sequence has minOccurs 0, so a rowset without rows still fits the schema.
const std::string_view discover_rowset_header = R"xsd(
<xsd:schema targetNamespace="urn:schemas-microsoft-com:xml-analysis:rowset" 
    xmlns:sql="urn:schemas-microsoft-com:xml-sql" xmlns:xsd="http://www.w3.org/2001/XMLSchema" elementFormDefault="qualified">
  <xsd:element name="root">
    <xsd:complexType>
      <xsd:sequence maxOccurs="unbounded" minOccurs="0">
        <xsd:element name="row" type="row"/>
      </xsd:sequence>
    </xsd:complexType>
  </xsd:element>
  <xsd:simpleType name="uuid">
    <xsd:restriction base="xsd:string">
      <xsd:pattern value="[0-9a-zA-Z]{8}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{12}"/>
    </xsd:restriction>
  </xsd:simpleType>
  <xsd:complexType name="xmlDocument">
    <xsd:sequence>
      <xsd:any/>
    </xsd:sequence>
  </xsd:complexType>
  <xsd:complexType name="row">
    <xsd:sequence>
)xsd";

// Closes in reverse order what the header leaves open.
const std::string_view discover_rowset_footer = R"xsd(
    </xsd:sequence>
   </xsd:complexType>
 </xsd:schema>
)xsd";

}  // namespace vexa::xmla
