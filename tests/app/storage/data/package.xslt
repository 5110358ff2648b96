<?xml version="1.0" encoding="UTF-8"?>
<!-- Test package style sheet: the package's documents from the data form. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:param name="outside" select="'../outside.xml'"/>
  <xsl:template match="/">
    <internal>
      <pdf-documents>
        <doc index="1" infile="data.xml" xslfile="page.xfo" outfile="body.pdf" id="0" param="title=body"/>
      </pdf-documents>
      <xml-documents>
        <doc index="10" infile="data.xml" xslfile="summary.xsl" outfile="ten.xml" parser="xalan"/>
        <doc index="9" infile="data.xml" xslfile="summary.xsl" outfile="nine.xml" parser="xalan"/>
        <doc index="1" infile="appdata.xml" xslfile="summary.xsl" outfile="builtin.xml" parser="libxslt"/>
        <doc index="2" infile="data.xml" xslfile="summary.xsl" outfile="{$outside}"/>
      </xml-documents>
      <title><xsl:value-of select="/*/title"/></title>
    </internal>
  </xsl:template>
</xsl:stylesheet>
