#include "xmla/execute_xsds.hpp"

namespace vexa::xmla {

// clang-format off
const std::string_view execute_xsd = R"xsd(
<xs:schema targetNamespace="urn:schemas-microsoft-com:xml-analysis:mddataset" elementFormDefault="qualified" xmlns="urn:schemas-microsoft-com:xml-analysis:mddataset" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:msxmla="http://schemas.microsoft.com/analysisservices/2003/xmla">
    <!-- The schema is defined in the publicly available documentation for MSXLA (Microsoft Extension to XMLA Schema)-->
    <xs:import namespace="http://schemas.microsoft.com/analysisservices/2003/xmla"/>
    <xs:complexType name="MemberType">
        <xs:sequence>
            <xs:any namespace="##targetNamespace" minOccurs="0" maxOccurs="unbounded" processContents="skip"/>
        </xs:sequence>
        <xs:attribute name="Hierarchy" type="xs:string"/>
    </xs:complexType>
    <xs:complexType name="PropType">
        <xs:sequence>
            <xs:element name="Default" minOccurs="0"/>
        </xs:sequence>
        <xs:attribute name="name" type="xs:string" use="required"/>
        <xs:attribute name="type" type="xs:QName"/>
    </xs:complexType>
    <xs:complexType name="TupleType">
        <xs:sequence>
            <xs:element name="Member" type="MemberType" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
    </xs:complexType>
    <xs:complexType name="MembersType">
        <xs:sequence>
            <xs:element name="Member" type="MemberType" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
        <xs:attribute name="Hierarchy" type="xs:string" use="required"/>
    </xs:complexType>
    <xs:complexType name="TuplesType">
        <xs:sequence>
            <xs:element name="Tuple" type="TupleType" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
    </xs:complexType>
    <xs:group name="SetType">
        <xs:choice>
            <xs:element name="Members" type="MembersType"/>
            <xs:element name="Tuples" type="TuplesType"/>
            <xs:element name="CrossProduct" type="SetListType"/>
            <xs:element ref="msxmla:NormTupleSet"/>
            <xs:element name="Union">
                <xs:complexType>
                    <xs:group ref="SetType" minOccurs="0" maxOccurs="unbounded"/>
                </xs:complexType>
            </xs:element>
        </xs:choice>
    </xs:group>
    <xs:complexType name="SetListType">
        <xs:group ref="SetType" minOccurs="0" maxOccurs="unbounded"/>
        <xs:attribute name="Size" type="xs:unsignedInt"/>
    </xs:complexType>
    <xs:complexType name="OlapInfo">
        <xs:sequence>
            <xs:element name="CubeInfo">
                <xs:complexType>
                    <xs:sequence>
                        <xs:element name="Cube" maxOccurs="unbounded">
                            <xs:complexType>
                                <xs:sequence>
                                    <xs:element name="CubeName" type="xs:string"/>
                                    <xs:element name="LastDataUpdate" type="xs:dateTime" minOccurs="0"/>
                                    <xs:element name="LastSchemaUpdate" type="xs:dateTime" minOccurs="0"/>
                                </xs:sequence>
                            </xs:complexType>
                        </xs:element>
                    </xs:sequence>
                </xs:complexType>
            </xs:element>
            <xs:element name="AxesInfo">
                <xs:complexType>
                    <xs:sequence>
                        <xs:element name="AxisInfo" maxOccurs="unbounded">
                            <xs:complexType>
                                <xs:sequence>
                                    <xs:element name="HierarchyInfo" minOccurs="0" maxOccurs="unbounded">
                                        <xs:complexType>
                                            <xs:sequence>
                                                <xs:any namespace="##targetNamespace" minOccurs="0" maxOccurs="unbounded" processContents="skip"/>
                                            </xs:sequence>
                                            <xs:attribute name="name" type="xs:string" use="required"/>
                                        </xs:complexType>
                                    </xs:element>
                                </xs:sequence>
                                <xs:attribute name="name" type="xs:string"/>
                            </xs:complexType>
                        </xs:element>
                    </xs:sequence>
                </xs:complexType>
            </xs:element>
            <xs:element name="CellInfo">
                <xs:complexType>
                    <xs:choice minOccurs="0" maxOccurs="unbounded">
                        <xs:any namespace="##targetNamespace" minOccurs="0" maxOccurs="unbounded" processContents="skip"/>
                    </xs:choice>
                </xs:complexType>
            </xs:element>
        </xs:sequence>
    </xs:complexType>
    <xs:complexType name="Axes">
        <xs:sequence>
            <xs:element name="Axis" maxOccurs="unbounded">
                <xs:complexType>
                    <xs:group ref="SetType" minOccurs="0" maxOccurs="unbounded"/>
                    <xs:attribute name="name" type="xs:string"/>
                </xs:complexType>
            </xs:element>
        </xs:sequence>
    </xs:complexType>
    <xs:complexType name="CellData">
        <xs:sequence>
            <xs:element name="Cell" minOccurs="0" maxOccurs="unbounded">
                <xs:complexType>
                    <xs:sequence>
                        <xs:any namespace="##targetNamespace" minOccurs="0" maxOccurs="unbounded" processContents="skip"/>
                    </xs:sequence>
                    <xs:attribute name="CellOrdinal" type="xs:unsignedInt" use="required"/>
                </xs:complexType>
            </xs:element>
        </xs:sequence>
    </xs:complexType>
    <xs:element name="root">
        <xs:complexType>
            <xs:sequence>
                <xs:any namespace="http://www.w3.org/2001/XMLSchema" processContents="strict" minOccurs="0"/>
                <xs:element name="OlapInfo" type="OlapInfo" minOccurs="0"/>
                <xs:element name="Axes" type="Axes" minOccurs="0"/>
                <xs:element name="CellData" type="CellData" minOccurs="0"/>
            </xs:sequence>
        </xs:complexType>
    </xs:element>
</xs:schema>
)xsd";
// clang-format on

}  // namespace vexa::xmla
