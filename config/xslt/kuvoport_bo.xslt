<?xml version="1.0" encoding="UTF-8"?>
<!-- Test import style sheet: the header's "load" element names the data. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <internal>
      <xml-load-documents>
        <doc infile="{/*/load/@in}" xslfile="{/*/load/@xsl}"/>
      </xml-load-documents>
    </internal>
  </xsl:template>
</xsl:stylesheet>
