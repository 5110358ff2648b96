<?xml version="1.0" encoding="UTF-8"?>
<!-- The sample package style sheet: a package description without output
     documents, from the application's data.xml. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8" indent="yes"/>
  <xsl:template match="/">
    <internal>
      <pdf-documents/>
      <xml-documents/>
    </internal>
  </xsl:template>
</xsl:stylesheet>
